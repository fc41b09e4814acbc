function e = kt_sampson_h(H, u)
  % e = kt_sampson_h(H, U): the squared Sampson error (pixels^2) of every
  % pair of U (6xN, rows x1 y1 w1 x2 y2 w2, w taken as 1) under the
  % homography H with x1 ~ H*x2. Independent of the scale and sign of H.
  x1 = u(1, :); y1 = u(2, :); x2 = u(4, :); y2 = u(5, :);
  m = H * [x2; y2; ones(size(x2))];
  r1 = m(1, :) - x1 .* m(3, :);
  r2 = m(2, :) - y1 .* m(3, :);
  % Jacobian of (r1, r2) with respect to (x2, y2, x1, y1).
  a = H(1, 1) - x1 * H(3, 1);  b = H(1, 2) - x1 * H(3, 2);
  c = H(2, 1) - y1 * H(3, 1);  d = H(2, 2) - y1 * H(3, 2);
  g = -m(3, :);
  % e = r' * inv(J*J') * r with J*J' = [p q; q s].
  p = a.^2 + b.^2 + g.^2;
  s = c.^2 + d.^2 + g.^2;
  q = a .* c + b .* d;
  e = (s .* r1.^2 - 2 * q .* r1 .* r2 + p .* r2.^2) ./ (p .* s - q.^2);
end

function e = kt_sampson_f(F, u)
  % e = kt_sampson_f(F, U): the squared Sampson error (pixels^2) of every
  % pair of U under the fundamental matrix F with x1'*F*x2 = 0 (w taken as
  % 1). Independent of the scale and sign of F.
  n = size(u, 2);
  x1 = [u(1:2, :); ones(1, n)];
  x2 = [u(4:5, :); ones(1, n)];
  l1 = F * x2;          % epipolar lines in the first image
  l2 = F' * x1;         % epipolar lines in the second image
  r = sum(x1 .* l1, 1);
  e = r.^2 ./ (l1(1, :).^2 + l1(2, :).^2 + l2(1, :).^2 + l2(2, :).^2);
end

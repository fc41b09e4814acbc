function g = kt_transfer_gap(Ha, Hb, pts)
  % g = kt_transfer_gap(HA, HB, PTS): for the points PTS (2xK) of the second
  % image, the distances (pixels) between their images under HA and under
  % HB. Scale and sign of the homographies do not matter; a zero or
  % degenerate model gives NaN or Inf, which fails every tolerance.
  x = [pts; ones(1, size(pts, 2))];
  a = Ha * x;
  b = Hb * x;
  a = a(1:2, :) ./ a(3, :);
  b = b(1:2, :) ./ b(3, :);
  g = sqrt(sum((a - b).^2, 1));
end

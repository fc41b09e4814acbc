function g = kt_scale_gap(A, B)
  % g = kt_scale_gap(A, B): how far two matrices are from being equal up to
  % a non-zero factor: the Frobenius distance of A/|A| and +-B/|B|, the
  % better sign. 0 for proportional matrices, NaN when either is zero.
  a = A(:) / norm(A(:));
  b = B(:) / norm(B(:));
  g = min(norm(a - b), norm(a + b));
end

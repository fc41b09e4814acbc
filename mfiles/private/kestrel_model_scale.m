function M = kestrel_model_scale(M)
% KESTREL_MODEL_SCALE  Fixes the scale and sign of a 3x3 model (H or F).
%   M = kestrel_model_scale(M) divides M by M(3,3) when that entry is not
%   tiny against the whole matrix, abs(M(3,3)) > 1e-8 * norm(M, 'fro');
%   otherwise it divides M by norm(M, 'fro') and flips the sign so that the
%   entry of largest magnitude is positive (the first such entry in
%   column-major order when several tie). The zero matrix (no model found)
%   is returned unchanged.
  n = norm(M, 'fro');
  if n == 0
    return;
  end
  if abs(M(3, 3)) > 1e-8 * n
    M = M / M(3, 3);
  else
    M = M / n;
    [~, k] = max(abs(M(:)));
    if M(k) < 0
      M = -M;
    end
  end
end

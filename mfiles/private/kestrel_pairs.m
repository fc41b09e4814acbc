function u = kestrel_pairs(fname, p1, p2)
% KESTREL_PAIRS  The plug-ins' TC_PAIRS from two arrays of matched points.
%   u = kestrel_pairs(FNAME, P1, P2) checks that P1 and P2 are N-by-2
%   ([x y]) or N-by-3 (homogeneous [x y w]) real double or single arrays
%   with the same N and only finite points, and returns the 6xN double
%   matrix [x1; y1; 1; x2; y2; 1], homogeneous points divided by w. Any
%   fault raises an error naming FNAME and the array.
  x1 = points(fname, 'p1', p1);
  x2 = points(fname, 'p2', p2);
  if size(x1, 1) ~= size(x2, 1)
    kestrel_fail('kestrel:pointCount', fname, ...
                 'p1 and p2 must hold the same number of points (one match per row); got %d and %d.', ...
                 size(x1, 1), size(x2, 1));
  end
  n = size(x1, 1);
  u = [x1.'; ones(1, n); x2.'; ones(1, n)];
end

function x = points(fname, name, p)
% The N-by-2 double coordinates of the point array P, called NAME in the
% messages.
  k = size(p, 2);
  ok = (isa(p, 'double') || isa(p, 'single')) && isreal(p) && ndims(p) == 2 && (k == 2 || k == 3);
  if ~ok
    hint = '';
    if isnumeric(p) && ndims(p) == 2 && any(size(p, 1) == [2 3]) && ~any(k == [2 3])
      hint = sprintf(' (one point per row: give %s.'')', name);
    end
    kestrel_fail('kestrel:invalidPoints', fname, ...
                 '%s must be an N-by-2 [x y] or N-by-3 [x y w] real array of class double or single; got %s%s.', ...
                 name, kestrel_describe(p), hint);
  end
  p = full(double(p));
  if k == 3
    w = p(:, 3);
    r = find(w == 0, 1);
    if ~isempty(r)
      kestrel_fail('kestrel:nonFinitePoint', fname, ...
                   '%s(%d,:) has w = 0, a point at infinity; drop such rows first.', name, r);
    end
    x = [p(:, 1) ./ w, p(:, 2) ./ w];
  else
    x = p;
  end
  r = find(~all(isfinite(x), 2), 1);
  if ~isempty(r)
    kestrel_fail('kestrel:nonFinitePoint', fname, ...
                 '%s(%d,:) is not a finite point (NaN or Inf); drop such rows first, e.g. keep = all(isfinite([p1 p2]), 2).', ...
                 name, r);
  end
end

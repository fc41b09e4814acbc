function u = kestrel_pairs(fname, p1, p2)
% KESTREL_PAIRS  The plug-ins' TC_PAIRS from two arrays of matched points.
%   u = kestrel_pairs(FNAME, P1, P2) checks that P1 and P2 are N-by-2
%   ([x y]) or N-by-3 (homogeneous [x y w]) real numeric arrays (double,
%   single or an integer class, read as their values) with the same N and
%   only finite points, and returns the 6xN double matrix
%   [x1; y1; 1; x2; y2; 1], homogeneous points divided by w. Any fault
%   raises an error naming FNAME and the array.
  % Two N-by-2 double arrays of finite real points, the common call, pass
  % with as few tests as they need; anything else is taken apart below.
  n = size(p1, 1);
  if isa(p1, 'double') && isa(p2, 'double') && size(p1, 2) == 2 && size(p2, 2) == 2 && ...
     size(p2, 1) == n && ndims(p1) == 2 && ndims(p2) == 2
    e = ones(n, 1);
    u = [p1, e, p2, e].';
    if isreal(u) && ~issparse(u) && all(isfinite(u(:)))
      return;
    end
  end
  x1 = points(fname, 'p1', p1);
  x2 = points(fname, 'p2', p2);
  n = size(x1, 1);
  if size(x2, 1) ~= n
    kestrel_fail('kestrel:pointCount', fname, ...
                 'p1 and p2 must hold the same number of points (one match per row); got %d and %d.', ...
                 n, size(x2, 1));
  end
  e = ones(n, 1);
  u = [x1, e, x2, e].';
end

function x = points(fname, name, p)
% The N-by-2 double coordinates of the point array P, called NAME in the
% messages.
  k = size(p, 2);
  if ~(isnumeric(p) && isreal(p) && ndims(p) == 2 && (k == 2 || k == 3))
    hint = '';
    if isnumeric(p) && ndims(p) == 2 && any(size(p, 1) == [2 3]) && ~any(k == [2 3])
      hint = sprintf(' (one point per row: give %s.'')', name);
    end
    kestrel_fail('kestrel:invalidPoints', fname, ...
                 '%s must be an N-by-2 [x y] or N-by-3 [x y w] real numeric array (double, single or an integer class); got %s%s.', ...
                 name, kestrel_describe(p), hint);
  end
  if ~isa(p, 'double')
    p = double(p);
  end
  if issparse(p)
    p = full(p);
  end
  if k == 3
    w = p(:, 3);
    if ~all(w)
      kestrel_fail('kestrel:nonFinitePoint', fname, ...
                   '%s(%d,:) has w = 0, a point at infinity; drop such rows first.', name, find(w == 0, 1));
    end
    x = [p(:, 1) ./ w, p(:, 2) ./ w];
  else
    x = p;
  end
  if ~all(isfinite(x(:)))
    kestrel_fail('kestrel:nonFinitePoint', fname, ...
                 '%s(%d,:) is not a finite point (NaN or Inf); drop such rows first, e.g. keep = all(isfinite([p1 p2]), 2).', ...
                 name, find(~all(isfinite(x), 2), 1));
  end
end

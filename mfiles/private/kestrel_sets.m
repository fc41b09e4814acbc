function sets = kestrel_sets(fname, P1, P2)
% KESTREL_SETS  The plug-ins' TC_PAIRS of every pair set of a batch.
%   sets = kestrel_sets(FNAME, P1, P2) checks that P1 and P2 are cell
%   arrays of the same size, cell k of each one point array of set k (as
%   kestrel_pairs takes them), and returns the cell array of the 6xN_k
%   TC_PAIRS, of the shape of P1. A fault of set k raises the error of
%   kestrel_pairs, naming "FNAME, pair set k".
  if ~iscell(P1) || ~iscell(P2)
    kestrel_fail('kestrel:invalidPoints', fname, ...
                 ['p1 and p2 must both be point arrays, or both cell arrays of point arrays (cell k the points ' ...
                  'of pair set k); got %s and %s.'], kestrel_describe(P1), kestrel_describe(P2));
  end
  if ~isequal(size(P1), size(P2))
    kestrel_fail('kestrel:pointCount', fname, ...
                 'p1 and p2 must hold the same number of pair sets (cell arrays of the same size); got %s and %s.', ...
                 kestrel_describe(P1), kestrel_describe(P2));
  end
  sets = cell(size(P1));
  for k = 1:numel(P1)
    sets{k} = kestrel_pairs(sprintf('%s, pair set %d', fname, k), P1{k}, P2{k});
  end
end

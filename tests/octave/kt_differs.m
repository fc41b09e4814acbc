function d = kt_differs(A, B)
  % kt_differs(A, B): true when two cell arrays of plug-in outputs are not
  % identical in values (any element of any output).
  d = numel(A) ~= numel(B);
  for k = 1:min(numel(A), numel(B))
    d = d || ~isequal(size(A{k}), size(B{k})) || ~isequaln(A{k}, B{k});
  end
end

function kt_assert_same(A, B, what)
  % kt_assert_same(A, B, WHAT): two cell arrays of plug-in outputs are
  % identical: same count, and each pair has the same class, the same size
  % and the same values (NaN matching NaN).
  kt_assert(numel(A) == numel(B), '%s: %d outputs against %d', what, numel(A), numel(B));
  for k = 1:numel(A)
    a = A{k};
    b = B{k};
    kt_assert(strcmp(class(a), class(b)), '%s: output %d is %s against %s', what, k, class(a), class(b));
    kt_assert(isequal(size(a), size(b)), '%s: output %d is [%s] against [%s]', ...
              what, k, num2str(size(a)), num2str(size(b)));
    kt_assert(isequaln(a, b), '%s: output %d differs', what, k);
  end
end

function kt_assert_mask_of(inl, e, t, what)
  % kt_assert_mask_of(INL, E, T, WHAT): INL is the inlier mask of a model
  % whose pairs have the squared errors E (computed here, independently of
  % the plug-in) at threshold T. Pairs whose error lies within a relative
  % 1e-6 of T may go either way, since the two computations round apart.
  kt_assert(islogical(inl) && isequal(size(inl), size(e)), '%s: mask and errors differ in shape', what);
  firm = abs(e - t) > 1e-6 * t | ~isfinite(e);
  wrong = firm & (inl ~= (e <= t));
  kt_assert(~any(wrong), '%s: INL disagrees with the model''s own errors on %d pairs (first %d)', ...
            what, sum(wrong), find(wrong, 1));
end

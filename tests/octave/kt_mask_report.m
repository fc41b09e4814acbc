function r = kt_mask_report(inl, truth)
  % r = kt_mask_report(INL, TRUTH): how an inlier mask compares with the
  % true one: r.recall (share of true inliers found), r.false_pos (outliers
  % taken as inliers), r.mismatch (pairs on which the masks differ) and
  % r.agree (share of pairs on which they agree).
  inl = logical(inl);
  truth = logical(truth);
  r.recall = sum(inl & truth) / max(sum(truth), 1);
  r.false_pos = sum(inl & ~truth);
  r.mismatch = sum(inl ~= truth);
  r.agree = mean(inl == truth);
end

function s = kt_score(e, t)
  % s = kt_score(E, T): the truncated score of a model whose pairs have the
  % squared errors E at threshold T: the sum of max(0, 1 - e/(2.25*T)).
  % A NaN error makes the score NaN.
  kt_assert(t > 0, 'kt_score needs a positive threshold');
  terms = 1 - e / (2.25 * t);
  terms(e >= 2.25 * t) = 0;
  s = sum(terms);
end

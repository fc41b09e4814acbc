function kt_assert(cond, fmt, varargin)
  % kt_assert(COND, FMT, ...) fails the running test with the formatted
  % message unless COND is a non-empty array of true values. A NaN, an empty
  % array or a non-logical non-numeric value counts as a failure.
  ok = (islogical(cond) || isnumeric(cond)) && ~isempty(cond) && all(cond(:) == 1);
  if ~ok
    error('kestrel:test', ['FAILED: ' fmt], varargin{:});
  end
end

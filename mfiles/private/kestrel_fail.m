function kestrel_fail(id, fname, fmt, varargin)
% KESTREL_FAIL  Raise error ID with the message "FNAME: " followed by FMT
% formatted with the remaining arguments. The text is formatted here and
% passed through '%s', so that MATLAB and Octave print it alike.
  msg = sprintf([fname ': ' fmt], varargin{:});
  error(id, '%s', msg);
end

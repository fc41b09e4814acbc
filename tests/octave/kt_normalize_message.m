function [body, nl] = kt_normalize_message(msg, name)
  % [BODY, NL] = kt_normalize_message(MSG, NAME): an error text as the host
  % reports it, split into the plug-in's own text BODY and the number NL of
  % line ends that close it. A leading "error: " and a leading "NAME: "
  % (Octave prefixes the function name) are removed; nothing else is touched.
  body = msg;
  if strncmp(body, 'error: ', 7)
    body = body(8:end);
  end
  p = [name ': '];
  if strncmp(body, p, numel(p))
    body = body(numel(p) + 1:end);
  end
  trimmed = regexprep(body, '\n+$', '');
  nl = numel(body) - numel(trimmed);
  body = trimmed;
end

function kt_assert_error(fn, name, expected, what, id)
  % kt_assert_error(FN, NAME, EXPECTED, WHAT): calling FN (no arguments)
  % raises an error whose text, reported by plug-in NAME, is EXPECTED up to
  % the host's decoration: the prefixes of kt_normalize_message, and the one
  % closing line end that Octave's error exit takes off. The text itself must
  % match exactly, and no more line ends than EXPECTED has may close it, nor
  % more than one fewer. Both the caught error and lasterr are checked. With
  % ID, err.identifier must be ID.
  lasterr('');
  raised = false;
  try
    fn();
  catch err
    raised = true;
    caught = err.message;
    caught_id = err.identifier;
  end
  kt_assert(raised, '%s: no error raised', what);
  if nargin >= 5
    kt_assert(strcmp(caught_id, id), '%s: identifier ''%s'', expected ''%s''', what, caught_id, id);
  end
  [want, want_nl] = kt_normalize_message(expected, '');
  texts = {caught, lasterr()};
  sources = {'error text', 'lasterr text'};
  for k = 1:2
    [got, got_nl] = kt_normalize_message(texts{k}, name);
    kt_assert(strcmp(got, want), '%s: %s\n  [%s]\nexpected\n  [%s]', what, sources{k}, got, want);
    kt_assert(got_nl == want_nl || got_nl == want_nl - 1, '%s: %s closed by %d line ends, expected %d (or %d)', ...
              what, sources{k}, got_nl, want_nl, want_nl - 1);
  end
end

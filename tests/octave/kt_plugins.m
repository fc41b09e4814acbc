function P = kt_plugins(kind)
  % P = kt_plugins(KIND): the plug-ins as a struct array with fields name,
  % kind ('H' or 'F'), family (the name that its usage text shows) and
  % sample (the size of a minimal sample). KIND 'H' or 'F' keeps those of
  % one model; no argument gives all four.
  P = struct('name',   {'kestrelH', 'kestrelHiter', 'kestrelF', 'kestrelFiter'}, ...
             'kind',   {'H', 'H', 'F', 'F'}, ...
             'family', {'kestrelH', 'kestrelH', 'kestrelF', 'kestrelF'}, ...
             'sample', {4, 4, 7, 7});
  if nargin > 0
    P = P(strcmp({P.kind}, kind));
  end
end

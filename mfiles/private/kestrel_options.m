function opts = kestrel_options(fname, names, args)
% KESTREL_OPTIONS  Name-value options of the MATLAB-style functions.
%   opts = kestrel_options(FNAME, NAMES, ARGS) reads the cell ARGS of
%   name-value pairs, accepting the options listed in the cell NAMES, and
%   returns a struct with one field per name in NAMES: the value given (the
%   last one if a name comes twice) or the default. Names match without
%   regard to case and may be character vectors or string scalars. Every
%   value is checked here: a fault raises an error that names FNAME, the
%   option and what was expected, before anything is estimated. ARGS start
%   at the third argument of FNAME, which the messages count in.
%
%   The options, their defaults and what each must be:
  known = {
    'MaxDistance',       1.5,     'a positive finite number (a one-sided distance in pixels)'
    'Confidence',        99,      'a number above 0 and at most 100 (a percentage)'
    'MaxNumTrials',      100000,  'a whole number from 1 to 2147483647'
    'LocalOptimization', true,    'true or false'
    'Method',            'inner', '''inner'' (kestrelF) or ''iterated'' (kestrelFiter)'
    'InlierLimit',       Inf,     'a whole number of at least 1, or Inf for no limit'
    'Seed',              [],      'a whole number from 0 to 2147483647, or [] to draw one with rand'
    'Refine',            false,   'true or false'
  };
  opts = struct();
  for k = 1:numel(names)
    row = find(strcmp(known(:, 1), names{k}));
    opts.(names{k}) = known{row, 2};
  end

  for k = 1:2:numel(args)
    name = args{k};
    if isa(name, 'string') && isscalar(name)
      name = char(name);
    end
    if ~ischar(name) || size(name, 1) ~= 1
      kestrel_fail('kestrel:nameValuePairs', fname, ...
                   'argument %d must be an option name (text, for example ''MaxDistance''); got %s.', ...
                   k + 2, kestrel_describe(args{k}));
    end
    hit = find(strcmpi(names, name));
    if isempty(hit)
      kestrel_fail('kestrel:unknownOption', fname, ...
                   'unknown option ''%s''; the options are %s.', name, strjoin(names, ', '));
    end
    canon = names{hit};
    if k == numel(args)
      kestrel_fail('kestrel:nameValuePairs', fname, ...
                   'options come in name-value pairs; ''%s'' has no value.', name);
    end
    [ok, value] = check_value(canon, args{k + 1});
    if ~ok
      row = find(strcmp(known(:, 1), canon));
      kestrel_fail('kestrel:invalidOption', fname, '''%s'' must be %s; got %s.', ...
                   canon, known{row, 3}, kestrel_describe(args{k + 1}));
    end
    opts.(canon) = value;
  end

  if opts.Confidence < 1
    warning('kestrel:confidencePercent', '%s', sprintf( ...
            ['%s: ''Confidence'' is a percentage: %s means %s %%, not %s %%; ' ...
             'give 100 times the value if a fraction was meant.'], ...
            fname, kestrel_describe(opts.Confidence), kestrel_describe(opts.Confidence), ...
            kestrel_describe(100 * opts.Confidence)));
  end
end

function [ok, v] = check_value(name, v)
% Whether V is a valid value of option NAME, and the value as used.
  switch name
    case 'MaxDistance'
      ok = is_number(v) && isfinite(v) && v > 0;
    case 'Confidence'
      ok = is_number(v) && v > 0 && v <= 100;
    case 'MaxNumTrials'
      ok = is_whole(v) && v >= 1 && v <= 2147483647;
    case {'LocalOptimization', 'Refine'}
      ok = (islogical(v) || is_number(v)) && isscalar(v) && (v == 0 || v == 1);
      if ok
        v = logical(v);
      end
    case 'Method'
      if isa(v, 'string') && isscalar(v)
        v = char(v);
      end
      ok = ischar(v) && size(v, 1) == 1 && any(strcmpi(v, {'inner', 'iterated'}));
      if ok
        v = lower(v);
      end
    case 'InlierLimit'
      ok = is_number(v) && v >= 1 && (v == Inf || is_whole(v));
    case 'Seed'
      ok = (isnumeric(v) && isempty(v)) || (is_whole(v) && v >= 0 && v <= 2147483647);
      if ok && isempty(v)
        v = [];
      end
    otherwise
      ok = false;
  end
  if ok && isnumeric(v)
    v = double(v);
  end
end

function ok = is_number(v)
% A real numeric scalar that is not NaN.
  ok = isnumeric(v) && isscalar(v) && isreal(v) && ~issparse(v) && ~isnan(v);
end

function ok = is_whole(v)
% A real numeric scalar with an integral finite value.
  ok = is_number(v) && isfinite(v) && v == fix(v);
end

function opts = kestrel_options(fname, names, args, first)
% KESTREL_OPTIONS  Name-value options of the MATLAB-style functions.
%   opts = kestrel_options(FNAME, NAMES, ARGS) reads the cell ARGS of
%   name-value pairs, accepting the options listed in the cell NAMES (and
%   their other names, below), and returns a struct with one field per name
%   in NAMES: the value given (the last one if a name comes twice) or the
%   default. Names match without regard to case and may be character
%   vectors or string scalars. Every value is checked here: a fault raises
%   an error that names FNAME, the option and what was expected, before
%   anything is estimated. ARGS start at argument FIRST of FNAME (default
%   3; 4 after a transform type), which the messages count in.
%
%   Fields beyond the options: opts.LOMethod, 'inner' or 'iterated' (the
%   local optimisation of a fundamental matrix, from 'LocalOptimization'
%   or from kestrel's own values of 'Method'); opts.Threshold, the
%   plug-ins' THRESHOLD = MaxDistance^2 / 2.
%
%   Each FNAME has one list NAMES: the table of its options (defaults, the
%   lower-case names and other names that lead to each) is made on its
%   first call and kept, so that a call pays only for the options it gives.
  persistent tables
  if isempty(tables)
    tables = struct();
  end
  if ~isfield(tables, fname)
    tables.(fname) = option_table(names);
  end
  T = tables.(fname);
  if nargin < 4
    first = 3;
  end
  opts = T.defaults;
  from_method = '';

  for k = 1:2:numel(args)
    name = args{k};
    if ~ischar(name)
      if isa(name, 'string') && isscalar(name)
        name = char(name);
      else
        name = [];
      end
    end
    if ~ischar(name) || size(name, 1) ~= 1
      kestrel_fail('kestrel:nameValuePairs', fname, ...
                   'argument %d must be an option name (text, for example ''MaxDistance''); got %s.', ...
                   k + first - 1, kestrel_describe(args{k}));
    end
    key = lower(name);
    if ~isfield(T.canonical, key)
      kestrel_fail('kestrel:unknownOption', fname, ...
                   'unknown option ''%s''; the options are %s.', name, T.listed);
    end
    canon = T.canonical.(key);
    if k == numel(args)
      kestrel_fail('kestrel:nameValuePairs', fname, ...
                   'options come in name-value pairs; ''%s'' has no value.', name);
    end
    v = args{k + 1};
    if T.screened.(canon)
      unsupported(fname, canon, v);
    end
    [ok, value] = check_value(canon, v, T.fundamental);
    if ~ok
      kestrel_fail('kestrel:invalidOption', fname, '''%s'' must be %s; got %s.', ...
                   canon, T.expects.(canon), kestrel_describe(v));
    end
    if ischar(value)
      switch canon
        case 'LocalOptimization'      % 'inner' or 'iterated': on, with that method
          opts.LOMethod = value;
          value = true;
        case 'Method'
          if ~strcmp(value, 'norm8point')
            if value(1) == 'i'        % kestrel's own 'inner', 'iterated': its estimator, that method
              from_method = value;
            end
            value = 'ransac';         % 'msac' too
          end
      end
    end
    opts.(canon) = value;
  end

  if ~isempty(from_method)
    if isempty(opts.LOMethod)
      opts.LOMethod = from_method;
    elseif ~strcmp(from_method, opts.LOMethod)
      kestrel_fail('kestrel:invalidOption', fname, ...
                   '''Method'' ''%s'' and ''LocalOptimization'' ''%s'' ask for different local optimisations; give one of them.', ...
                   from_method, opts.LOMethod);
    end
  end
  if isempty(opts.LOMethod)
    opts.LOMethod = 'inner';
  end

  if T.has.MaxDistance
    opts.Threshold = opts.MaxDistance^2 / 2;
    if isinf(opts.Threshold) || opts.Threshold == 0
      kestrel_fail('kestrel:thresholdOutOfRange', fname, ...
                   ['''MaxDistance'' %s gives the plug-ins'' THRESHOLD = MaxDistance^2 / 2 = %s, beyond the ' ...
                    'range of doubles; give a distance in pixels such as 1.5.'], ...
                   kestrel_describe(opts.MaxDistance), num2str(opts.Threshold));
    end
  end
  if T.has.Refine && isempty(opts.Refine)
    opts.Refine = T.has.Mode && strcmp(opts.Mode, 'fast');  % on in the fast mode, off in the exact one
  end

  if opts.Confidence < 1
    warning('kestrel:confidencePercent', '%s', sprintf( ...
            ['%s: ''Confidence'' is a percentage: %s means %s %%, not %s %%; ' ...
             'give 100 times the value if a fraction was meant.'], ...
            fname, kestrel_describe(opts.Confidence), kestrel_describe(opts.Confidence), ...
            kestrel_describe(100 * opts.Confidence)));
  end
end

function T = option_table(names)
% The table of the options NAMES: T.defaults (a field per option and
% LOMethod ''), T.canonical (a field per lower-case name or other name:
% its option), T.expects (per option: what a value must be), T.screened
% (per option: whether unsupported() looks at its value first),
% T.has (per known option: whether it is in NAMES), T.listed (the names
% as the messages list them) and T.fundamental.
%
%   The options, their defaults, what each must be, and their other names:
  known = {
    'MaxDistance',       1.5,     'a positive finite number (a one-sided distance in pixels)', {}
    'Confidence',        99,      'a number above 0 and at most 100 (a percentage)', {}
    'MaxNumTrials',      100000,  'a whole number from 1 to 2147483647', {'NumTrials'}
    'LocalOptimization', true,    'true or false', {'LocalOptimisation', 'LO'}
    'Method',            'ransac', '''RANSAC'', ''MSAC'' (both kestrel''s estimator), ''Norm8Point'' (least squares over all points), or kestrel''s ''inner'' or ''iterated''', {}
    'InlierLimit',       Inf,     'a whole number of at least 1, or Inf for no limit', {}
    'Seed',              [],      'a whole number from 0 to 2147483647, or [] to draw one with rand', {}
    'Refine',            [],      'true or false (or [] for the mode''s default)', {}
    'Mode',              'exact', '''exact'' or ''fast''', {}
    'DistanceType',      'sampson', '''Sampson''', {}
    'DistanceThreshold', [],      '', {}
    'ReportRuntimeError', true,   'true or false', {}
    'Progress',          false,   'true or false', {}
  };
  T.fundamental = any(strcmp(names, 'Method'));
  if T.fundamental
    known{4, 3} = 'true, false, ''inner'' (kestrelF) or ''iterated'' (kestrelFiter)';
  end
  T.defaults = struct();
  T.canonical = struct();
  T.expects = struct();
  T.screened = struct();
  listed = cell(size(names));
  for k = 1:numel(names)
    row = find(strcmp(known(:, 1), names{k}));
    T.defaults.(names{k}) = known{row, 2};
    T.expects.(names{k}) = known{row, 3};
    T.screened.(names{k}) = any(strcmp(names{k}, {'DistanceThreshold', 'DistanceType', 'Method'}));
    for alias = [names(k), known{row, 4}]
      T.canonical.(lower(alias{1})) = names{k};
    end
    listed{k} = names{k};
    if ~isempty(known{row, 4})
      listed{k} = sprintf('%s (or %s)', names{k}, strjoin(known{row, 4}, ', '));
    end
  end
  T.defaults.LOMethod = '';
  T.listed = strjoin(listed, ', ');
  T.has = struct();
  for k = 1:size(known, 1)
    T.has.(known{k, 1}) = any(strcmp(names, known{k, 1}));
  end
end

function unsupported(fname, name, v)
% MATLAB's options and values that kestrel does not offer, refused by name
% with what to give instead.
  text = v;
  if isa(text, 'string') && isscalar(text)
    text = char(text);
  end
  if strcmp(name, 'DistanceThreshold')
    kestrel_fail('kestrel:unsupportedOption', fname, ...
                 ['''DistanceThreshold'' is not taken: its values (such as 0.01 or 1e-4) are not distances in ' ...
                  'pixels, and their scale cannot be converted; give ''MaxDistance'', the one-sided distance in ' ...
                  'pixels from a point to the epipolar line of its match (default 1.5).']);
  end
  if ~ischar(text) || size(text, 1) ~= 1
    return;
  end
  if strcmp(name, 'DistanceType') && strcmpi(text, 'Algebraic')
    kestrel_fail('kestrel:unsupportedOption', fname, ...
                 ['''DistanceType'' ''Algebraic'' is not offered: kestrel tests every match by its Sampson ' ...
                  'distance; give ''MaxDistance'' in pixels.']);
  end
  if strcmp(name, 'Method') && any(strcmpi(text, {'LMedS', 'LTS'}))
    kestrel_fail('kestrel:unsupportedOption', fname, ...
                 ['''Method'' ''%s'' is not offered: kestrel fits by RANSAC with local optimisation (''RANSAC'' ' ...
                  'or ''MSAC'') or by least squares over all points (''Norm8Point'').'], text);
  end
end

function [ok, v] = check_value(name, v, fundamental)
% Whether V is a valid value of option NAME, and the value as used (a
% number as a double, a flag as a logical, a word in lower case). A number
% is a real numeric scalar that is not NaN (and not sparse); NaN fails
% every comparison below, so the ranges exclude it.
  switch name
    case 'Seed'
      if isnumeric(v) && isempty(v)
        ok = true;
        v = [];
        return;
      end
      ok = is_number(v) && v >= 0 && v <= 2147483647 && v == fix(v);
    case 'MaxDistance'
      ok = is_number(v) && v > 0 && v < Inf;
    case 'Confidence'
      ok = is_number(v) && v > 0 && v <= 100;
    case 'MaxNumTrials'
      ok = is_number(v) && v >= 1 && v <= 2147483647 && v == fix(v);
    case {'LocalOptimization', 'ReportRuntimeError', 'Progress'}
      [ok, v] = is_flag(v);
      if ~ok && fundamental && name(1) == 'L'
        [ok, v] = is_word(v, {'inner', 'iterated'});
      end
    case 'Refine'
      ok = isnumeric(v) && isempty(v);
      if ok
        v = [];
      else
        [ok, v] = is_flag(v);
      end
    case 'Method'
      [ok, v] = is_word(v, {'ransac', 'msac', 'norm8point', 'inner', 'iterated'});
    case 'Mode'
      [ok, v] = is_word(v, {'exact', 'fast'});
    case 'DistanceType'
      [ok, v] = is_word(v, {'sampson'});
    case 'InlierLimit'
      ok = is_number(v) && v >= 1 && (v == Inf || v == fix(v));
    otherwise
      ok = false;
  end
  if ok && isnumeric(v) && ~isa(v, 'double')
    v = double(v);
  end
end

function ok = is_number(v)
% A real numeric scalar, not sparse.
  ok = isnumeric(v) && isscalar(v) && isreal(v) && ~issparse(v);
end

function [ok, v] = is_flag(v)
% true, false, 1 or 0, as a logical.
  ok = (islogical(v) || is_number(v)) && isscalar(v) && (v == 0 || v == 1);
  if ok
    v = logical(v);
  end
end

function [ok, v] = is_word(v, words)
% One of WORDS (lower case), matched without regard to case; V in lower case.
  if isa(v, 'string') && isscalar(v)
    v = char(v);
  end
  ok = ischar(v) && size(v, 1) == 1 && any(strcmpi(v, words));
  if ok
    v = lower(v);
  end
end

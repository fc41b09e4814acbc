% kestrel_homography and kestrel_fundamental refuse bad arguments with
% their identifier and exact message, before any plug-in is called.
script = 'test_matlab_style_errors';
p = [10 20; 30 40; 50 65; 70 80; 90 105; 11 12; 13 14; 15 17];
q = p + 1;
pn = p;  pn(3, 2) = NaN;
pi2 = q; pi2(8, 1) = -Inf;
pw = [p, ones(8, 1)];  pw(5, 3) = 0;
big = [p * 1e300, ones(8, 1)];  big(2, 3) = 1e-10;       % x / w overflows
H = 'kestrel_homography';
F = 'kestrel_fundamental';
hopts = ['MaxDistance, Confidence, MaxNumTrials (or NumTrials), LocalOptimization (or LocalOptimisation, LO), ' ...
         'InlierLimit, Seed, Refine, Mode, Progress'];
fopts = ['MaxDistance, Confidence, MaxNumTrials (or NumTrials), LocalOptimization (or LocalOptimisation, LO), ' ...
         'Method, InlierLimit, Seed, Refine, Mode, DistanceType, DistanceThreshold, ReportRuntimeError, Progress'];
fmethod = ['''Method'' must be ''RANSAC'', ''MSAC'' (both kestrel''s estimator), ''Norm8Point'' (least squares ' ...
           'over all points), or kestrel''s ''inner'' or ''iterated''; got '];
unoffered = ['is not offered: kestrel fits by RANSAC with local optimisation (''RANSAC'' or ''MSAC'') or by ' ...
             'least squares over all points (''Norm8Point'').'];
transform = ' is not offered; only ''projective'' (a plane homography) is: kestrel_homography(p1, p2, ''projective'', Name, Value, ...).';
range = ' gives the plug-ins'' THRESHOLD = MaxDistance^2 / 2 = %s, beyond the range of doubles; give a distance in pixels such as 1.5.';
shape = ': p%d must be an N-by-2 [x y] or N-by-3 [x y w] real numeric array (double, single or an integer class); got %s.';

% {function, arguments, identifier, message}; every case runs for both
% functions unless it names one, with the function's name in the message
% (%M the model's letter, %F the function, %L what its LocalOptimization takes).
cases = {
  '',  {},                                  'kestrel:notEnoughInputs', ': two point arrays expected: [%M, inliers, status, stats] = %F(p1, p2, Name, Value, ...).'
  '',  {p},                                 'kestrel:notEnoughInputs', ': two point arrays expected: [%M, inliers, status, stats] = %F(p1, p2, Name, Value, ...).'
  '',  {p.', q},                            'kestrel:invalidPoints',   sprintf(shape, 1, 'a 2-by-8 double array (one point per row: give p1.'')')
  '',  {p, [q, ones(8, 1)].'},              'kestrel:invalidPoints',   sprintf(shape, 2, 'a 3-by-8 double array (one point per row: give p2.'')')
  '',  {p, [q q].'},                        'kestrel:invalidPoints',   sprintf(shape, 2, 'a 4-by-8 double array')
  '',  {[p p], q},                          'kestrel:invalidPoints',   sprintf(shape, 1, 'a 8-by-4 double array')
  '',  {p(:, 1), q},                        'kestrel:invalidPoints',   sprintf(shape, 1, 'a 8-by-1 double array')
  '',  {[], q},                             'kestrel:invalidPoints',   sprintf(shape, 1, 'a 0-by-0 double array')
  '',  {int32(p), q + 1i},                  'kestrel:invalidPoints',   sprintf(shape, 2, 'a 8-by-2 complex double array')
  '',  {p, [int8(q), int8(zeros(8, 1))]},   'kestrel:nonFinitePoint',  ': p2(1,:) has w = 0, a point at infinity; drop such rows first.'
  '',  {p, logical(q)},                     'kestrel:invalidPoints',   sprintf(shape, 2, 'a 8-by-2 logical array')
  '',  {p, q + 1i},                         'kestrel:invalidPoints',   sprintf(shape, 2, 'a 8-by-2 complex double array')
  '',  {num2cell(p), q},                    'kestrel:invalidPoints',   ': p1 and p2 must both be point arrays, or both cell arrays of point arrays (cell k the points of pair set k); got a 8-by-2 cell array and a 8-by-2 double array.'
  '',  {{p}, {q, q}},                       'kestrel:pointCount',      ': p1 and p2 must hold the same number of pair sets (cell arrays of the same size); got a 1-by-1 cell array and a 1-by-2 cell array.'
  '',  {{p, p}, {q, pn}},                   'kestrel:nonFinitePoint',  ', pair set 2: p2(3,:) is not a finite point (NaN or Inf); drop such rows first, e.g. keep = all(isfinite([p1 p2]), 2).'
  '',  {{p, p}, {q, q}, 'Progress', 'yes'}, 'kestrel:invalidOption',   ': ''Progress'' must be true or false; got ''yes''.'
  '',  {'ab', q},                           'kestrel:invalidPoints',   sprintf(shape, 1, '''ab''')
  '',  {p, cat(3, q, q)},                   'kestrel:invalidPoints',   sprintf(shape, 2, 'a 8-by-2-by-2 double array')
  '',  {p, q(1:7, :)},                      'kestrel:pointCount',      ': p1 and p2 must hold the same number of points (one match per row); got 8 and 7.'
  '',  {[p, ones(8, 1)], zeros(0, 2)},      'kestrel:pointCount',      ': p1 and p2 must hold the same number of points (one match per row); got 8 and 0.'
  '',  {pn, q},                             'kestrel:nonFinitePoint',  ': p1(3,:) is not a finite point (NaN or Inf); drop such rows first, e.g. keep = all(isfinite([p1 p2]), 2).'
  '',  {p, pi2},                            'kestrel:nonFinitePoint',  ': p2(8,:) is not a finite point (NaN or Inf); drop such rows first, e.g. keep = all(isfinite([p1 p2]), 2).'
  '',  {p, single(pi2)},                    'kestrel:nonFinitePoint',  ': p2(8,:) is not a finite point (NaN or Inf); drop such rows first, e.g. keep = all(isfinite([p1 p2]), 2).'
  '',  {pw, q},                             'kestrel:nonFinitePoint',  ': p1(5,:) has w = 0, a point at infinity; drop such rows first.'
  '',  {p, big},                            'kestrel:nonFinitePoint',  ': p2(2,:) is not a finite point (NaN or Inf); drop such rows first, e.g. keep = all(isfinite([p1 p2]), 2).'
  '',  {pn, q(1:7, :)},                     'kestrel:nonFinitePoint',  ': p1(3,:) is not a finite point (NaN or Inf); drop such rows first, e.g. keep = all(isfinite([p1 p2]), 2).'
  '',  {p, q, 'MaxDistance'},               'kestrel:nameValuePairs',  ': options come in name-value pairs; ''MaxDistance'' has no value.'
  '',  {p, q, 'Seed', 1, 'MaxDistance'},    'kestrel:nameValuePairs',  ': options come in name-value pairs; ''MaxDistance'' has no value.'
  '',  {p, q, 1.5},                         'kestrel:nameValuePairs',  ': argument 3 must be an option name (text, for example ''MaxDistance''); got 1.5.'
  'H', {p, q, 'Bogus'},                     'kestrel:unknownOption',   [': unknown option ''Bogus''; the options are ' hopts '.']
  '',  {p, q, 1.5, 99},                     'kestrel:nameValuePairs',  ': argument 3 must be an option name (text, for example ''MaxDistance''); got 1.5.'
  '',  {p, q, 'Seed', 1, {'x'}, 2},         'kestrel:nameValuePairs',  ': argument 5 must be an option name (text, for example ''MaxDistance''); got a 1-by-1 cell array.'
  '',  {p, q, ['ab'; 'cd'], 2},             'kestrel:nameValuePairs',  ': argument 3 must be an option name (text, for example ''MaxDistance''); got a 2-by-2 char array.'
  'H', {p, q, 'Threshold', 2},              'kestrel:unknownOption',   [': unknown option ''Threshold''; the options are ' hopts '.']
  'F', {p, q, 'Threshold', 2},              'kestrel:unknownOption',   [': unknown option ''Threshold''; the options are ' fopts '.']
  'H', {p, q, 'Method', 'inner'},           'kestrel:unknownOption',   [': unknown option ''Method''; the options are ' hopts '.']
  'F', {p, q, 'MaxDist', 2},                'kestrel:unknownOption',   [': unknown option ''MaxDist''; the options are ' fopts '.']
  '',  {p, q, 'MaxDistance', -1},           'kestrel:invalidOption',   ': ''MaxDistance'' must be a positive finite number (a one-sided distance in pixels); got -1.'
  '',  {p, q, 'MaxDistance', 0},            'kestrel:invalidOption',   ': ''MaxDistance'' must be a positive finite number (a one-sided distance in pixels); got 0.'
  '',  {p, q, 'MaxDistance', Inf},          'kestrel:invalidOption',   ': ''MaxDistance'' must be a positive finite number (a one-sided distance in pixels); got Inf.'
  '',  {p, q, 'MaxDistance', NaN},          'kestrel:invalidOption',   ': ''MaxDistance'' must be a positive finite number (a one-sided distance in pixels); got NaN.'
  '',  {p, q, 'MaxDistance', [1 2]},        'kestrel:invalidOption',   ': ''MaxDistance'' must be a positive finite number (a one-sided distance in pixels); got a 1-by-2 double array.'
  '',  {p, q, 'MaxDistance', '2'},          'kestrel:invalidOption',   ': ''MaxDistance'' must be a positive finite number (a one-sided distance in pixels); got ''2''.'
  '',  {p, q, 'MaxDistance', true},         'kestrel:invalidOption',   ': ''MaxDistance'' must be a positive finite number (a one-sided distance in pixels); got true.'
  '',  {p, q, 'MaxDistance', 2i},           'kestrel:invalidOption',   ': ''MaxDistance'' must be a positive finite number (a one-sided distance in pixels); got a 1-by-1 complex double array.'
  '',  {p, q, 'Confidence', 0},             'kestrel:invalidOption',   ': ''Confidence'' must be a number above 0 and at most 100 (a percentage); got 0.'
  '',  {p, q, 'Confidence', -5},            'kestrel:invalidOption',   ': ''Confidence'' must be a number above 0 and at most 100 (a percentage); got -5.'
  '',  {p, q, 'Confidence', 100.5},         'kestrel:invalidOption',   ': ''Confidence'' must be a number above 0 and at most 100 (a percentage); got 100.5.'
  '',  {p, q, 'Confidence', NaN},           'kestrel:invalidOption',   ': ''Confidence'' must be a number above 0 and at most 100 (a percentage); got NaN.'
  '',  {p, q, 'MaxNumTrials', 0},           'kestrel:invalidOption',   ': ''MaxNumTrials'' must be a whole number from 1 to 2147483647; got 0.'
  '',  {p, q, 'MaxNumTrials', -3},          'kestrel:invalidOption',   ': ''MaxNumTrials'' must be a whole number from 1 to 2147483647; got -3.'
  '',  {p, q, 'MaxNumTrials', 2.5},         'kestrel:invalidOption',   ': ''MaxNumTrials'' must be a whole number from 1 to 2147483647; got 2.5.'
  '',  {p, q, 'MaxNumTrials', 1e10},        'kestrel:invalidOption',   ': ''MaxNumTrials'' must be a whole number from 1 to 2147483647; got 10000000000.'
  '',  {p, q, 'MaxNumTrials', Inf},         'kestrel:invalidOption',   ': ''MaxNumTrials'' must be a whole number from 1 to 2147483647; got Inf.'
  '',  {p, q, 'LocalOptimization', 2},      'kestrel:invalidOption',   ': ''LocalOptimization'' must be %L; got 2.'
  '',  {p, q, 'LocalOptimization', 'on'},   'kestrel:invalidOption',   ': ''LocalOptimization'' must be %L; got ''on''.'
  '',  {p, q, 'LocalOptimization', [true false]}, 'kestrel:invalidOption', ': ''LocalOptimization'' must be %L; got a 1-by-2 logical array.'
  'F', {p, q, 'ReportRuntimeError', 2},     'kestrel:invalidOption',   ': ''ReportRuntimeError'' must be true or false; got 2.'
  'F', {p, q, 'ReportRuntimeError', 'no'},  'kestrel:invalidOption',   ': ''ReportRuntimeError'' must be true or false; got ''no''.'
  'H', {p, q, 'ReportRuntimeError', false}, 'kestrel:unknownOption',   [': unknown option ''ReportRuntimeError''; the options are ' hopts '.']
  '',  {p, q, 'Refine', 2},                 'kestrel:invalidOption',   ': ''Refine'' must be true or false (or [] for the mode''s default); got 2.'
  '',  {p, q, 'Refine', 'yes'},             'kestrel:invalidOption',   ': ''Refine'' must be true or false (or [] for the mode''s default); got ''yes''.'
  'F', {p, q, 'Method', 'fast'},            'kestrel:invalidOption',   [': ' fmethod '''fast''.']
  'F', {p, q, 'Method', 'RANSACX'},         'kestrel:invalidOption',   [': ' fmethod '''RANSACX''.']
  'F', {p, q, 'Method', 2},                 'kestrel:invalidOption',   [': ' fmethod '2.']
  'F', {p, q, 'Method', 'LMedS'},           'kestrel:unsupportedOption', [': ''Method'' ''LMedS'' ' unoffered]
  'F', {p, q, 'Method', "lts"},             'kestrel:unsupportedOption', [': ''Method'' ''lts'' ' unoffered]
  'F', {p, q, 'Method', 'inner', 'LO', 'iterated'}, 'kestrel:invalidOption', ': ''Method'' ''inner'' and ''LocalOptimization'' ''iterated'' ask for different local optimisations; give one of them.'
  'F', {p, q, 'LocalOptimisation', 'outer'}, 'kestrel:invalidOption',  ': ''LocalOptimization'' must be true, false, ''inner'' (kestrelF) or ''iterated'' (kestrelFiter); got ''outer''.'
  'H', {p, q, 'LO', 'inner'},               'kestrel:invalidOption',   ': ''LocalOptimization'' must be true or false; got ''inner''.'
  'F', {p, q, 'DistanceThreshold', 0.01},   'kestrel:unsupportedOption', ': ''DistanceThreshold'' is not taken: its values (such as 0.01 or 1e-4) are not distances in pixels, and their scale cannot be converted; give ''MaxDistance'', the one-sided distance in pixels from a point to the epipolar line of its match (default 1.5).'
  'H', {p, q, 'DistanceThreshold', 0.01},   'kestrel:unknownOption',   [': unknown option ''DistanceThreshold''; the options are ' hopts '.']
  'F', {p, q, 'DistanceType', 'Algebraic'}, 'kestrel:unsupportedOption', ': ''DistanceType'' ''Algebraic'' is not offered: kestrel tests every match by its Sampson distance; give ''MaxDistance'' in pixels.'
  'F', {p, q, 'DistanceType', 'Euclid'},    'kestrel:invalidOption',   ': ''DistanceType'' must be ''Sampson''; got ''Euclid''.'
  '',  {p, q, 'Mode', 'quick'},             'kestrel:invalidOption',   ': ''Mode'' must be ''exact'' or ''fast''; got ''quick''.'
  '',  {p, q, 'Mode', true},                'kestrel:invalidOption',   ': ''Mode'' must be ''exact'' or ''fast''; got true.'
  '',  {p, q, 'Refine', 'on'},              'kestrel:invalidOption',   ': ''Refine'' must be true or false (or [] for the mode''s default); got ''on''.'
  '',  {p, q, 'MaxDistance', 1e160},        'kestrel:thresholdOutOfRange', [': ''MaxDistance'' 1e+160' sprintf(range, 'Inf')]
  '',  {p, q, 'MaxDistance', 1e160, 'Refine', true}, 'kestrel:thresholdOutOfRange', [': ''MaxDistance'' 1e+160' sprintf(range, 'Inf')]
  '',  {p, q, 'MaxDistance', 1e-170},       'kestrel:thresholdOutOfRange', [': ''MaxDistance'' 1e-170' sprintf(range, '0')]
  '',  {p, q, 'MaxDistance', 1e-170, 'Refine', true}, 'kestrel:thresholdOutOfRange', [': ''MaxDistance'' 1e-170' sprintf(range, '0')]
  'H', {p, q, 'affine'},                    'kestrel:transformType',   [': transform type ''affine''' transform]
  'H', {p, q, 'Rigid', 'MaxDistance', 2},   'kestrel:transformType',   [': transform type ''Rigid''' transform]
  'H', {p, q, "similarity"},                'kestrel:transformType',   [': transform type ''similarity''' transform]
  'H', {p, q, 'translation'},               'kestrel:transformType',   [': transform type ''translation''' transform]
  'H', {p, q, 'projective', 1.5},           'kestrel:nameValuePairs',  ': argument 4 must be an option name (text, for example ''MaxDistance''); got 1.5.'
  'H', {p, q, 'projective', 'MaxDistance'}, 'kestrel:nameValuePairs',  ': options come in name-value pairs; ''MaxDistance'' has no value.'
  'F', {p, q, 'projective'},                'kestrel:unknownOption',   [': unknown option ''projective''; the options are ' fopts '.']
  '',  {p, q, 'InlierLimit', 0},            'kestrel:invalidOption',   ': ''InlierLimit'' must be a whole number of at least 1, or Inf for no limit; got 0.'
  '',  {p, q, 'InlierLimit', -1},           'kestrel:invalidOption',   ': ''InlierLimit'' must be a whole number of at least 1, or Inf for no limit; got -1.'
  '',  {p, q, 'InlierLimit', 3.5},          'kestrel:invalidOption',   ': ''InlierLimit'' must be a whole number of at least 1, or Inf for no limit; got 3.5.'
  '',  {p, q, 'InlierLimit', -Inf},         'kestrel:invalidOption',   ': ''InlierLimit'' must be a whole number of at least 1, or Inf for no limit; got -Inf.'
  '',  {p, q, 'Seed', -1},                  'kestrel:invalidOption',   ': ''Seed'' must be a whole number from 0 to 2147483647, or [] to draw one with rand; got -1.'
  '',  {p, q, 'Seed', 1.5},                 'kestrel:invalidOption',   ': ''Seed'' must be a whole number from 0 to 2147483647, or [] to draw one with rand; got 1.5.'
  '',  {p, q, 'Seed', 2^31},                'kestrel:invalidOption',   ': ''Seed'' must be a whole number from 0 to 2147483647, or [] to draw one with rand; got 2147483648.'
  '',  {p, q, 'Seed', NaN},                 'kestrel:invalidOption',   ': ''Seed'' must be a whole number from 0 to 2147483647, or [] to draw one with rand; got NaN.'
  '',  {p, q, 'Seed', 'x'},                 'kestrel:invalidOption',   ': ''Seed'' must be a whole number from 0 to 2147483647, or [] to draw one with rand; got ''x''.'
  '',  {p, q, 'Seed', {}},                  'kestrel:invalidOption',   ': ''Seed'' must be a whole number from 0 to 2147483647, or [] to draw one with rand; got a 0-by-0 cell array.'
  '',  {p, q, 'Seed', 1, 'Confidence', 0.0},'kestrel:invalidOption',   ': ''Confidence'' must be a number above 0 and at most 100 (a percentage); got 0.'
  '',  {p, q(1:7, :), 'Bogus', 1},          'kestrel:pointCount',      ': p1 and p2 must hold the same number of points (one match per row); got 8 and 7.'
};

kt_spy('on');
nrun = 0;
for k = 1:size(cases, 1)
  [which_fn, args, id, tail] = cases{k, :};
  fnames = {H, F};
  if ~isempty(which_fn)
    fnames = fnames(strcmp({'H', 'F'}, which_fn));
  end
  for f = fnames
    fname = f{1};
    model = 'F';
    if strcmp(fname, H)
      model = 'H';
    end
    lotext = 'true, false, ''inner'' (kestrelF) or ''iterated'' (kestrelFiter)';
    if model == 'H'
      lotext = 'true or false';
    end
    want = [fname strrep(strrep(strrep(tail, '%M', model), '%F', fname), '%L', lotext)];
    what = sprintf('%s(%s)', fname, kt_args_text(args));
    raised = false;
    try
      feval(fname, args{:});
    catch err
      raised = true;
    end
    kt_assert(raised, '%s: no error', what);
    kt_assert(strcmp(err.identifier, id), '%s: identifier %s, expected %s', what, err.identifier, id);
    kt_assert(strcmp(err.message, want), '%s: message\n  [%s]\nexpected\n  [%s]', what, err.message, want);
    calls = kt_spy('calls');
    kt_assert(isempty(calls), '%s: reached the plug-in %s', what, strjoin({calls.name}, ', '));
    nrun = nrun + 1;
  end
end
% The stand-ins do see the calls that pass the checks, so the silence
% above means something.
[~, ~, ~] = kestrel_homography(p, q, 'Seed', 1);
[~, ~, ~] = kestrel_fundamental(p, q, 'Seed', 1, 'Method', 'iterated');
calls = kt_spy('calls');
kt_assert(numel(calls) == 2 && strcmp(calls(1).name, 'kestrelH') && strcmp(calls(2).name, 'kestrelFiter'), ...
          'valid calls did not reach the stand-ins');
kt_pass(script, sprintf('%d refused calls: identifier and exact message, no plug-in called', nrun));

% A Confidence below 1 is accepted, as a percentage, with a warning; 1 and
% more are quiet.
for f = {H, F}
  lastwarn('');
  warning('off', 'backtrace');
  [~, ~, ~] = feval(f{1}, p, q, 'Confidence', 0.95, 'Seed', 1);
  [msg, id] = lastwarn();
  want = [f{1} ': ''Confidence'' is a percentage: 0.95 means 0.95 %, not 95 %; give 100 times the value if a fraction was meant.'];
  kt_assert(strcmp(id, 'kestrel:confidencePercent') && strcmp(msg, want), '%s Confidence 0.95: warning %s [%s]', f{1}, id, msg);
  calls = kt_spy('calls');
  kt_assert(numel(calls) == 1 && calls(1).args{4} == 0.0095, '%s Confidence 0.95: %d calls', f{1}, numel(calls));
  lastwarn('');
  [~, ~, ~] = feval(f{1}, p, q, 'Confidence', 1, 'Seed', 1);
  kt_assert(isempty(lastwarn()), '%s Confidence 1: warning %s', f{1}, lastwarn());
  kt_spy('calls');
end
kt_pass(script, 'a Confidence below 1 warns that it is a percentage');
kt_spy('off');

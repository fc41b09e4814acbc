% The four error messages, exactly, for every plug-in; the order of the
% checks; the inputs that pass them; and an error exit leaves neither an
% output nor a seeded generator behind.
script = 'test_errors';
msg = kt_messages();
u = kt_synth_h(12, 0, 0.5, 1).u;
t = 4;
lo = int32(1);

% {description, inputs, the fault: its message and identifier}
cases = {
  'TC_PAIRS single',          {single(u), t, lo},            'pairs'
  'TC_PAIRS int32',           {int32(u), t, lo},             'pairs'
  'TC_PAIRS logical',         {true(6, 12), t, lo},          'pairs'
  'TC_PAIRS char',            {repmat('a', 6, 12), t, lo},   'pairs'
  'TC_PAIRS cell',            {num2cell(u), t, lo},          'pairs'
  'TC_PAIRS 5 rows',          {u(1:5, :), t, lo},            'pairs'
  'TC_PAIRS 7 rows',          {[u; u(1, :)], t, lo},         'pairs'
  'TC_PAIRS transposed',      {u', t, lo},                   'pairs'
  'TC_PAIRS empty 0x0',       {[], t, lo},                   'pairs'
  'THRESHOLD int32',          {u, int32(4), lo},             'threshold'
  'THRESHOLD single',         {u, single(4), lo},            'threshold'
  'THRESHOLD 1x2',            {u, [4 4], lo},                'threshold'
  'THRESHOLD empty',          {u, [], lo},                   'threshold'
  'THRESHOLD char',           {u, 'a', lo},                  'threshold'
  'LO double 1',              {u, t, 1},                     'lo'
  'LO int64',                 {u, t, int64(1)},              'lo'
  'LO uint32',                {u, t, uint32(1)},             'lo'
  'LO int32 1x2',             {u, t, int32([1 1])},          'lo'
  'LO int32 empty',           {u, t, int32([])},             'lo'
  'LO logical',               {u, t, true},                  'lo'
  'CONF 1.0000001',           {u, t, lo, 1.0000001},         'conf'
  'CONF 2',                   {u, t, lo, 2},                 'conf'
  'CONF Inf',                 {u, t, lo, Inf},               'conf'
  'CONF int8 2',              {u, t, lo, int8(2)},           'conf'
  'CONF first element 2',     {u, t, lo, [2 0.5]},           'conf'
  'CONF 2 with all inputs',   {u, t, lo, 2, 0, 100, 1},      'conf'
  'bad TC_PAIRS and THRESHOLD', {single(u), int32(4), 1, 2}, 'pairs'
  'bad THRESHOLD and LO',     {u, [1 2], 1, 2},              'threshold'
  'bad LO and CONF',          {u, t, 1.0, 2},                'lo'
};
for p = kt_plugins()
  for k = 1:rows(cases)
    args = cases{k, 2};
    kt_assert_error(@() feval(p.name, args{:}), p.name, msg.(cases{k, 3}), ...
                    sprintf('%s, %s', p.name, cases{k, 1}), msg.id.(cases{k, 3}));
  end
end
kt_pass(script, sprintf('%d argument faults give their exact message and identifier in all four plug-ins', rows(cases)));

% The optional inputs must be numbers: a cell, a struct or a function
% handle has no first element to read.
for p = kt_plugins()
  for bad = {{1}, struct('a', 1), @sin}
    for slot = 4:7
      args = {u, t, lo, 0.95, 0, 100, 1};
      args{slot} = bad{1};
      kt_assert_error(@() feval(p.name, args{:}), p.name, ...
                      ['kestrel: CONF, INL_LIMIT, MAX_SAMPLES and RAND_SEED must be numeric.' char(10) char(10)], ...
                      sprintf('%s, a %s as input %d', p.name, class(bad{1}), slot), 'kestrel:invalidArgument');
    end
  end
end
kt_pass(script, 'a CONF .. RAND_SEED that is no number: kestrel:invalidArgument');

% Inputs the checks let through: no error.
accepted = {
  'CONF 1',               {u, t, lo, 1}
  'CONF NaN',             {u, t, lo, NaN, 0, 20}
  'CONF -1',              {u, t, lo, -1}
  'CONF first element 0.5', {u, t, lo, [0.5 2]}
  'CONF int8',            {u, t, lo, int8(1)}
  'THRESHOLD negative',   {u, -1, lo, 0.95, 0, 20}
  'THRESHOLD NaN',        {u, NaN, lo, 0.95, 0, 20}
  'TC_PAIRS 6x0',         {zeros(6, 0), t, lo}
  'extra inputs ignored', {u, t, lo, 0.95, 0, 100, 1, 'junk', {}}
};
for p = kt_plugins()
  for k = 1:rows(accepted)
    args = accepted{k, 2};
    why = '';
    try
      [M, I, S] = feval(p.name, args{:});
    catch err
      why = err.message;
    end
    kt_assert(isempty(why), '%s, %s: raised "%s"', p.name, accepted{k, 1}, why);
    kt_assert(isequal(size(M), [3 3]) && numel(I) == size(args{1}, 2) ...
              && numel(S) == size(args{1}, 2) + 3, '%s, %s: wrong output sizes', p.name, accepted{k, 1});
  end
end
kt_pass(script, 'accepted inputs raise no error');

% A failed call creates no output and does not seed the generator: the
% call after it continues the sequence of the call before it.
d = kt_synth_h(60, 0.5, 0.5, 2);
for p = kt_plugins()
  if p.kind == 'F'
    d = kt_synth_f(60, 0.5, 0.5, 2);
  end
  feval(p.name, d.u, t, int32(0), 0.95, 0, 30, 17);
  want = kt_call(p.name, 3, d.u, t, int32(0), 0.95, 0, 30);
  feval(p.name, d.u, t, int32(0), 0.95, 0, 30, 17);
  clear H1 I1 S1;
  try
    [H1, I1, S1] = feval(p.name, d.u, t, int32(0), 2, 0, 30, 99);
  catch
  end
  kt_assert(~exist('H1', 'var') && ~exist('I1', 'var') && ~exist('S1', 'var'), ...
            '%s: a failed call assigned outputs', p.name);
  got = kt_call(p.name, 3, d.u, t, int32(0), 0.95, 0, 30);
  kt_assert_same(got, want, sprintf('%s: sequence after a failed seeded call', p.name));
end
kt_pass(script, 'error exits assign nothing and leave the generator alone');

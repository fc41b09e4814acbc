% Array classes that only a real host can pass: sparse, complex, cell,
% struct, function handles, empty optional arguments.
script = 'test_host_classes';
msg = kt_messages();
u = kt_synth_h(40, 0.3, 0.3, 2).u;
nl = char(10);
numeric_msg = ['kestrel: CONF, INL_LIMIT, MAX_SAMPLES and RAND_SEED must be numeric.' nl nl];
for p = kt_plugins()
  f = str2func(p.name);
  % {description, inputs, expected message}
  bad = {
    'sparse TC_PAIRS',         {sparse(u), 4, int32(1)},               msg.pairs
    'sparse TC_PAIRS, zeros',  {sparse([u, zeros(6, 3)]), 4, int32(1)}, msg.pairs
    'sparse THRESHOLD',        {u, sparse(4), int32(1)},               msg.threshold
    'sparse zero THRESHOLD',   {u, sparse(0), int32(1)},               msg.threshold
    'cell CONF',               {u, 4, int32(1), {0.9}},                numeric_msg
    'struct INL_LIMIT',        {u, 4, int32(1), 0.9, struct('a', 1)},  numeric_msg
    'handle MAX_SAMPLES',      {u, 4, int32(1), 0.9, 0, @sin},         numeric_msg
    'cell RAND_SEED',          {u, 4, int32(1), 0.9, 0, 50, {1}},      numeric_msg
  };
  for k = 1:rows(bad)
    args = bad{k, 2};
    kt_assert_error(@() f(args{:}), p.name, bad{k, 3}, sprintf('%s: %s', p.name, bad{k, 1}));
  end
  % Empty optional arguments read as 0: CONF 0, no inlier limit, no sample.
  [M, I, S] = f(u, 4, int32(1), [], [], [], []);
  [M0, I0, S0] = f(u, 4, int32(1), 0, 0, 0, 0);
  kt_assert_same({M, I, S}, {M0, I0, S0}, sprintf('%s: empty optional arguments', p.name));
  kt_assert(S(1) == 0, '%s: empty MAX_SAMPLES draws no sample', p.name);
  % A complex THRESHOLD is a double scalar: its real part is used.
  [M, I, S] = f(u, complex(4, 3), int32(1), 0.95, 0, 200, 5);
  [M0, I0, S0] = f(u, 4, int32(1), 0.95, 0, 200, 5);
  kt_assert_same({M, I, S}, {M0, I0, S0}, sprintf('%s: complex THRESHOLD', p.name));
end
kt_pass(script, 'sparse, complex, cell, struct, handle and empty arguments');

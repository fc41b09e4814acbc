% Defaults and the reading of CONF, INL_LIMIT, MAX_SAMPLES and RAND_SEED,
% for all four plug-ins.
script = 'test_arguments';
t = 4;
% Pair sets with half outliers, so that the outputs depend on the samples.
U.H = kt_synth_h(150, 0.5, 0.5, 21).u;
U.F = kt_synth_f(150, 0.5, 0.5, 22).u;
% Small pair sets for the runs that draw many samples.
small.H = kt_synth_h(10, 0, 0.5, 3).u;
small.F = kt_synth_f(10, 0, 0.5, 3).u;
clean.H = kt_synth_h(30, 0, 0, 4).u;
clean.F = kt_synth_f(30, 0, 0, 4).u;

% Omitted inputs take the defaults 0.95, no inlier limit and 100000
% samples: every shorter form gives the run of the full form.
for p = kt_plugins()
  u = U.(p.kind);
  for lo = int32([0 1])
    want = kt_call(p.name, 3, u, t, lo, 0.95, 1000000000, 100000, 5);
    forms = {{}, {0.95}, {0.95, 1000000000}, {0.95, 0, 100000}, {0.95, Inf, 100000}};
    for f = forms
      kt_prime_seed(p.name, 5);
      got = kt_call(p.name, 3, u, t, lo, f{1}{:});
      kt_assert_same(got, want, sprintf('%s LO %d, %d optional inputs', p.name, lo, numel(f{1})));
    end
  end
end
kt_pass(script, 'omitted CONF, INL_LIMIT and MAX_SAMPLES take their defaults');

% The default sample limit: with THRESHOLD 0 no model ever becomes the
% best, so the stopping rule never lowers it.
for p = kt_plugins()
  u = small.(p.kind);
  [M, I, S] = feval(p.name, u, 0, int32(0));
  kt_assert(S(1) == 100000, '%s: %d samples with THRESHOLD 0, expected 100000', p.name, S(1));
  kt_assert(all(M(:) == 0) && ~any(I), '%s: a model became the best with THRESHOLD 0', p.name);
end
kt_pass(script, 'default MAX_SAMPLES is 100000');

% MAX_SAMPLES truncated toward zero, saturating, NaN as 0 (THRESHOLD 0:
% the run draws exactly the limit). No model becomes the best, so kestrelF
% has no best sample to refine and runs no local optimisation, while
% kestrelH counts its final one all the same.
limits = {2.9, 2; 1, 1; 7.99, 7; int8(3), 3; 0.999, 0; 0, 0; -0.5, 0; -5, 0; NaN, 0; -Inf, 0; -1e20, 0; [3 9], 3};
for p = kt_plugins()
  u = small.(p.kind);
  for k = 1:rows(limits)
    [M, I, S] = feval(p.name, u, 0, int32(1), 0.95, 0, limits{k, 1});
    kt_assert(S(1) == limits{k, 2}, '%s: MAX_SAMPLES %s drew %d samples, expected %d', ...
              p.name, mat2str(double(limits{k, 1})), S(1), limits{k, 2});
    kt_assert(S(2) == (p.kind == 'H'), '%s: MAX_SAMPLES %s, THRESHOLD 0: STATS(2) = %d', ...
              p.name, mat2str(double(limits{k, 1})), S(2));
    kt_assert(all(M(:) == 0) && ~any(I), '%s: MAX_SAMPLES %s, THRESHOLD 0: a model came out', ...
              p.name, mat2str(double(limits{k, 1})));
  end
end
kt_pass(script, 'MAX_SAMPLES truncated toward zero, NaN and negatives draw nothing');

% Huge limits saturate to the largest int instead of wrapping: a clean set
% stops after its first sample, which a wrapped (negative) limit would
% never draw.
for p = kt_plugins()
  u = clean.(p.kind);
  for big = [2^31, 2^32 + 5, 1e20, Inf]
    [M, I, S] = feval(p.name, u, 1, int32(0), 0.95, 0, big, 1);
    kt_assert(S(1) == 1 && all(I), '%s: MAX_SAMPLES %g on a clean set drew %d samples, %d inliers', ...
              p.name, big, S(1), sum(I));
  end
end
kt_pass(script, 'MAX_SAMPLES beyond 32 bits saturates');

% RAND_SEED: the same seed gives the same outputs, whatever ran before;
% truncation toward zero; saturation; NaN as 0; different seeds differ.
same = {5, 5.7; -3, -3.9; int16(12), 12; 0, NaN; 2147483647, 1e20; 2147483647, 2147483647.5; ...
        -2147483648, -1e20; -2147483648, -Inf; 2147483647, Inf; 8, [8 1]};
for p = kt_plugins()
  u = U.(p.kind);
  run = @(s) kt_call(p.name, 3, u, t, int32(0), 0.95, 0, 25, s);
  first = run(31);
  feval(p.name, u, t, int32(1), 0.5, 0, 10);          % moves the generator on
  kt_assert_same(run(31), first, sprintf('%s: seed 31 twice', p.name));
  for k = 1:rows(same)
    kt_assert_same(run(same{k, 2}), run(same{k, 1}), ...
                   sprintf('%s: seed %s against %s', p.name, mat2str(double(same{k, 2})), mat2str(double(same{k, 1}))));
  end
  kt_assert(kt_differs(run(31), run(32)), '%s: seeds 31 and 32 gave the same outputs', p.name);
  kt_assert(kt_differs(run(5), run(-5)), '%s: seeds 5 and -5 gave the same outputs', p.name);
end
kt_pass(script, 'RAND_SEED reproducible, truncated, saturated, NaN as 0');

% Unseeded calls continue the sequence: after the same seeded call they
% repeat each other, and they differ from the seeded call and from each
% other.
for p = kt_plugins()
  u = U.(p.kind);
  args = {u, t, int32(0), 0.95, 0, 25};
  seeded = kt_call(p.name, 3, args{:}, 77);
  next1 = kt_call(p.name, 3, args{:});
  next2 = kt_call(p.name, 3, args{:});
  kt_call(p.name, 3, args{:}, 77);
  again1 = kt_call(p.name, 3, args{:});
  again2 = kt_call(p.name, 3, args{:});
  kt_assert_same(again1, next1, sprintf('%s: first call after seed 77', p.name));
  kt_assert_same(again2, next2, sprintf('%s: second call after seed 77', p.name));
  kt_assert(kt_differs(next1, seeded), '%s: the unseeded call repeated the seeded one', p.name);
  kt_assert(kt_differs(next2, next1), '%s: two unseeded calls gave the same outputs', p.name);
  kt_prime_seed(p.name, 77);
  kt_assert_same(kt_call(p.name, 3, args{:}), seeded, sprintf('%s: unseeded call after priming seed 77', p.name));
end
kt_pass(script, 'unseeded calls continue the sequence');

% INL_LIMIT: infinite, below 1, NaN or 2^31 and beyond mean no limit, as do
% limits no smaller than any inlier count; a limit is truncated toward
% zero; H refits never use fewer than 4 pairs, F refits never fewer than 8.
nolimit = {0, -3, 0.5, 0.999, Inf, -Inf, NaN, 2^31, 1e12, 2147483647, 150, [0 3]};
for p = kt_plugins()
  u = U.(p.kind);
  run = @(lim) kt_call(p.name, 3, u, t, int32(1), 0.95, lim, 100000, 41);
  free = run(1000000000);
  for k = 1:numel(nolimit)
    kt_assert_same(run(nolimit{k}), free, sprintf('%s: INL_LIMIT %s', p.name, mat2str(nolimit{k})));
  end
  if p.kind == 'H'
    floor_equal = {1, 2, 3, 3.7, 4, 4.99};
  else
    floor_equal = {1, 5, 7.5, 8, 8.9};
  end
  low = run(floor_equal{1});
  for k = 2:numel(floor_equal)
    kt_assert_same(run(floor_equal{k}), low, sprintf('%s: INL_LIMIT %g against %g', p.name, floor_equal{k}, floor_equal{1}));
  end
  kt_assert(kt_differs(low, free), '%s: INL_LIMIT %g changed nothing', p.name, floor_equal{1});
  kt_assert_same(run(20.5), run(20), sprintf('%s: INL_LIMIT 20.5 against 20', p.name));
  kt_assert(kt_differs(run(20), free), '%s: INL_LIMIT 20 changed nothing', p.name);
end
kt_pass(script, 'INL_LIMIT: no-limit values, truncation and the smallest refit');

% CONF: the first element is read; a lower confidence needs fewer samples.
for p = kt_plugins()
  u = U.(p.kind);
  hi = kt_call(p.name, 3, u, t, int32(0), 0.999, 0, 100000, 3);
  lo = kt_call(p.name, 3, u, t, int32(0), 0.5, 0, 100000, 3);
  kt_assert_same(kt_call(p.name, 3, u, t, int32(0), [0.5 0.999], 0, 100000, 3), lo, ...
                 sprintf('%s: CONF [0.5 0.999]', p.name));
  kt_assert(lo{3}(1) < hi{3}(1), '%s: CONF 0.5 drew %d samples, CONF 0.999 %d', p.name, lo{3}(1), hi{3}(1));
end
kt_pass(script, 'CONF read from its first element and used by the stopping rule');

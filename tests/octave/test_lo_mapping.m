% How the LO value is read. kestrelH/kestrelHiter: any positive value runs
% the local optimisation, 0 none, a negative value none but counts the
% trigger firings. kestrelF/kestrelFiter: on (> 0) or off.
script = 'test_lo_mapping';
t = 4;
% Enough outliers that the runs go past the 50th sample, where the trigger
% rule first fires.
U.H = kt_synth_h(200, 0.7, 0.5, 51).u;
U.F = kt_synth_f(200, 0.6, 0.5, 52).u;
run = @(p, lo, seed) kt_call(p.name, 3, U.(p.kind), t, lo, 0.95, 0, 100000, seed);

for p = kt_plugins('H')
  for seed = [1 2 3]
    on = run(p, int32(1), seed);
    off = run(p, int32(0), seed);
    kt_assert(on{3}(2) >= 1, '%s: LO 1 ran no local optimisation', p.name);
    kt_assert(off{3}(1) > 50, '%s: seed %d stopped after %d samples, before the trigger', p.name, seed, off{3}(1));
    for v = int32([2 7 1000 intmax('int32')])
      kt_assert_same(run(p, v, seed), on, sprintf('%s: LO %d against LO 1, seed %d', p.name, v, seed));
    end
    kt_assert(off{3}(2) == 0, '%s: LO 0 reported %d local optimisations', p.name, off{3}(2));
    for v = int32([-1 -7 intmin('int32')])
      neg = run(p, v, seed);
      kt_assert_same(neg(1:2), off(1:2), sprintf('%s: LO %d H and INL against LO 0, seed %d', p.name, v, seed));
      kt_assert(neg{3}(1) == off{3}(1) && neg{3}(3) == off{3}(3) && isequal(neg{3}(4:end), off{3}(4:end)), ...
                '%s: LO %d STATS differ from LO 0 beyond STATS(2)', p.name, v);
      kt_assert(neg{3}(2) >= 1, '%s: LO %d counted %d firings', p.name, v, neg{3}(2));
    end
  end
end
kt_pass(script, 'H: LO > 0 all alike, LO < 0 runs as LO 0 but counts firings');

% A negative LO on a clean set: the loop stops after one sample, before the
% trigger can fire, and the final step counts once.
for p = kt_plugins('H')
  u = kt_synth_h(40, 0, 0, 53).u;
  neg = kt_call(p.name, 3, u, 1, int32(-1), 0.95, 0, 100000, 1);
  off = kt_call(p.name, 3, u, 1, int32(0), 0.95, 0, 100000, 1);
  kt_assert(isequal(neg{3}(1:3), int32([1 1 0])), '%s: LO -1 on a clean set gave STATS(1:3) = %s', ...
            p.name, mat2str(neg{3}(1:3)));
  kt_assert(isequal(off{3}(1:3), int32([1 0 0])), '%s: LO 0 on a clean set gave STATS(1:3) = %s', ...
            p.name, mat2str(off{3}(1:3)));
  kt_assert_same(neg(1:2), off(1:2), sprintf('%s: LO -1 against LO 0 on a clean set', p.name));
end
kt_pass(script, 'H: LO < 0 on a clean set counts the final step once');

for p = kt_plugins('F')
  for seed = [1 2 3]
    on = run(p, int32(1), seed);
    off = run(p, int32(0), seed);
    kt_assert(on{3}(2) >= 1, '%s: LO 1 ran no local optimisation', p.name);
    for v = int32([5 2 intmax('int32')])
      kt_assert_same(run(p, v, seed), on, sprintf('%s: LO %d against LO 1, seed %d', p.name, v, seed));
    end
    kt_assert(off{3}(2) == 0, '%s: LO 0 reported %d local optimisations', p.name, off{3}(2));
    for v = int32([-1 -5 intmin('int32')])
      neg = run(p, v, seed);
      kt_assert(neg{3}(2) == 0, '%s: LO %d reported %d local optimisations', p.name, v, neg{3}(2));
      kt_assert_same(neg, off, sprintf('%s: LO %d against LO 0, seed %d', p.name, v, seed));
    end
  end
end
kt_pass(script, 'F: LO > 0 all alike, LO <= 0 runs no local optimisation');

% LO 0 draws the same samples in both fundamental-matrix plug-ins, and the
% two homography plug-ins are one plug-in under two names.
for seed = [4 5]
  kt_assert_same(run(kt_plugins('F')(2), int32(0), seed), run(kt_plugins('F')(1), int32(0), seed), ...
                 sprintf('kestrelFiter against kestrelF with LO 0, seed %d', seed));
  for lo = int32([0 1 -1])
    kt_assert_same(run(kt_plugins('H')(2), lo, seed), run(kt_plugins('H')(1), lo, seed), ...
                   sprintf('kestrelHiter against kestrelH with LO %d, seed %d', lo, seed));
  end
end
kt_pass(script, 'kestrelHiter runs as kestrelH; kestrelF and kestrelFiter alike without LO');

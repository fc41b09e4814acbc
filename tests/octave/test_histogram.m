% STATS beyond the counters. kestrelF/kestrelFiter: STATS(3+m) counts the
% samples whose best oriented candidate had m inliers; the samples whose
% seven equations did not leave a two-dimensional null space are missing
% from it. kestrelH: STATS(3) counts orientation rejections, the rest is 0.
script = 'test_histogram';
t = 4;

% General position: every sample of seven reaches the histogram, and the
% histogram covers the inlier counts that the driver saw.
for p = kt_plugins('F')
  for c = {{200, 0.3, 1}, {200, 0.6, 2}, {60, 0.0, 3}, {300, 0.5, 4}}
    [n, of, seed] = c{1}{:};
    d = kt_synth_f(n, of, 0.5, seed);
    for lo = int32([0 1])
      [F, I, S] = feval(p.name, d.u, t, lo, 0.95, 0, 100000, seed);
      h = double(S(3:end));
      kt_assert(all(h >= 0), '%s: negative histogram entry', p.name);
      kt_assert(sum(h) <= S(1), '%s: histogram sum %d above %d samples', p.name, sum(h), S(1));
      kt_assert(sum(h) >= 0.98 * double(S(1)), '%s: only %d of %d samples in general position reached the histogram', ...
                p.name, sum(h), S(1));
      top = find(h > 0, 1, 'last') - 1;   % the largest inlier count of a sample
      if lo == 0
        % F is then a sample's candidate, whose count its sample's bin bounds.
        kt_assert(sum(I) <= top, '%s LO 0: %d inliers, but no sample had more than %d', p.name, sum(I), top);
      end
    end
  end
end
kt_pass(script, 'F histogram: sum <= STATS(1), all samples of general data reach it');

% A fixed budget (CONF 1 never lowers the limit): both plug-ins, LO on or
% off, draw the same samples, so their histograms agree bin by bin.
d = kt_synth_f(150, 0.5, 0.5, 5);
ref = [];
for p = kt_plugins('F')
  for lo = int32([0 1])
    [F, I, S] = feval(p.name, d.u, t, lo, 1, 0, 300, 71);
    kt_assert(S(1) == 300, '%s LO %d: %d samples with a fixed budget of 300', p.name, lo, S(1));
    if isempty(ref)
      ref = S(3:end);
    else
      kt_assert(isequal(S(3:end), ref), '%s LO %d: histogram differs from kestrelF LO 0', p.name, lo);
    end
  end
end
kt_pass(script, 'F histogram identical across plug-ins and LO with one seed');

% Degenerate sets: every pair the same (rank one), so no sample leaves a
% two-dimensional null space and no model ever becomes the best.
for p = kt_plugins()
  u = repmat([3; 2; 1; 5; 4; 1], 1, 30);
  for lo = int32([0 1])
    [M, I, S] = feval(p.name, u, t, lo, 0.95, 0, 60, 1);
    kt_assert(S(1) == 60, '%s: %d samples on a degenerate set, expected 60', p.name, S(1));
    kt_assert(all(M(:) == 0) && ~any(I), '%s: a model came out of identical pairs', p.name);
    if p.kind == 'F'
      kt_assert(all(S(3:end) == 0), '%s: degenerate samples entered the histogram', p.name);
      kt_assert(S(2) == 0, '%s: a local optimisation ran without a best sample', p.name);
    else
      kt_assert(all(S(4:end) == 0), '%s: STATS(4:end) not zero', p.name);
      kt_assert(S(2) == (lo ~= 0), '%s LO %d: %d local optimisations counted', p.name, lo, S(2));
    end
  end
end
kt_pass(script, 'identical pairs: no model, no histogram entry');

% Half the pairs duplicated from one correspondence: the samples that draw
% it twice leave a rank-deficient system and miss the histogram, the others
% reach it.
for p = kt_plugins('F')
  d = kt_synth_f(40, 0, 0.5, 6);
  u = [d.u, repmat(round(d.u(:, 1)), 1, 40)];
  [F, I, S] = feval(p.name, u, t, int32(0), 1, 0, 400, 2);
  missing = double(S(1)) - sum(double(S(3:end)));
  kt_assert(missing > 0, '%s: no sample with a repeated pair left the histogram', p.name);
  kt_assert(sum(double(S(3:end))) > 0, '%s: no sample reached the histogram', p.name);
end
kt_pass(script, 'F histogram leaves out rank-deficient samples');

% kestrelH: STATS(3) counts orientation rejections, never more than the
% samples; exact pairs of a plane seen from one side reject none (THRESHOLD
% 0 keeps the run going for the whole budget).
for p = kt_plugins('H')
  d = kt_synth_h(200, 0.6, 0.5, 7);
  [H, I, S] = feval(p.name, d.u, t, int32(1), 0.95, 0, 100000, 3);
  kt_assert(S(3) >= 1 && S(3) < S(1), '%s: %d orientation rejections in %d samples', p.name, S(3), S(1));
  kt_assert(all(S(4:end) == 0), '%s: STATS(4:end) not zero', p.name);
  d = kt_synth_h(200, 0, 0, 7);
  [H, I, S] = feval(p.name, d.u, 0, int32(0), 0.95, 0, 200, 3);
  kt_assert(S(1) == 200 && S(3) == 0, '%s: %d orientation rejections on a plane seen from one side', p.name, S(3));
end
kt_pass(script, 'H STATS(3) counts orientation rejections');

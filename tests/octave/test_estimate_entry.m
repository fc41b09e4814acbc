% kestrelEstimate from Octave: in the exact mode without the refinement it
% returns what the plug-ins return; the fast mode finds the bundled pairs'
% truth, is reproducible for a seed and the same at every thread count;
% its INFO; its usage text; bad options are refused with a message naming
% them.
script = 'test_estimate_entry';
t = 1.5^2;
sets.H = kt_load_set('graf1_3');
sets.F = kt_load_set('stereo01');

% The exact mode is the plug-ins: every output, bit for bit, with the
% plug-ins' positional settings given as options.
settings = {int32(1), 0.95, 0, 100000, 1;
            int32(0), 0.99, 40, 5000, 42};
for p = kt_plugins()
  s = sets.(p.kind);
  kind = p.name(8:end);
  for k = 1:rows(settings)
    [lo, conf, lim, ms, seed] = settings{k, :};
    [M, INL, STATS] = feval(p.name, s.u, t, lo, conf, lim, ms, seed);
    [M2, INL2, STATS2, INFO] = kestrelEstimate(kind, s.u, t, 'Mode', 'exact', 'LO', double(lo), ...
        'Confidence', conf, 'InlierLimit', lim, 'MaxSamples', ms, 'Seed', seed, 'Refine', false);
    kt_assert(isequal(M, M2) && isequal(INL, INL2) && isequal(STATS, STATS2), ...
              '%s setting %d: kestrelEstimate exact differs from the plug-in', p.name, k);
    kt_assert(isequal(size(INFO), [0 0]), '%s: INFO not [] without the refinement', p.name);
  end
end
kt_pass(script, 'the exact mode without the refinement returns the plug-ins'' outputs');

% The fast mode on the bundled pairs: most true inliers found, few false,
% INFO of the refinement, the same answer for a seed at 1 and 8 threads.
for kind = {'H', 'F', 'Fiter'}
  kind = kind{1};
  s = sets.(kind(1));
  [M, INL, STATS, INFO] = kestrelEstimate(kind, s.u, t, 'mode', 'FAST', 'seed', 3, 'Threads', 1);
  kt_assert(isa(M, 'double') && isequal(size(M), [3 3]) && all(isfinite(M(:))), '%s fast: M', kind);
  kt_assert(islogical(INL) && isequal(size(INL), [1, columns(s.u)]), '%s fast: INL', kind);
  kt_assert(isa(STATS, 'int32') && isequal(size(STATS), [1, columns(s.u) + 3]), '%s fast: STATS', kind);
  kt_assert(STATS(1) > 0 && STATS(2) >= 1 && all(STATS(6:end) == 0), '%s fast: STATS counts', kind);
  kt_assert(isequal(size(INFO), [1 4]) && INFO(4) <= INFO(3), '%s fast: INFO', kind);
  % A wrong model keeps well under three quarters of them (graf1_3 has a
  % competing plane-like consensus that shares about 70%).
  found = sum(INL & s.gt) / sum(s.gt);
  kt_assert(found > 0.85, '%s fast: %.2f of the true inliers', kind, found);
  [M8, INL8, STATS8, INFO8] = kestrelEstimate(kind, s.u, t, 'Mode', 'fast', 'Seed', 3, 'Threads', 8);
  kt_assert(isequal(M, M8) && isequal(INL, INL8) && isequal(STATS, STATS8) && isequal(INFO, INFO8), ...
            '%s fast: 1 and 8 threads differ', kind);
  [~, ~, ~, INFO0] = kestrelEstimate(kind, s.u, t, 'Mode', 'fast', 'Seed', 3, 'Refine', false);
  kt_assert(isequal(size(INFO0), [0 0]), '%s fast: INFO not [] with Refine false', kind);
end
kt_pass(script, 'the fast mode: the truth of the bundled pairs, INFO, the same at 1 and 8 threads');

% Usage text with fewer than three inputs; no output.
out = evalc('kestrelEstimate(''H'')');
kt_assert(!isempty(strfind(out, 'kestrelEstimate(KIND, TC_PAIRS, THRESHOLD, NAME, VALUE, ...)')), 'no usage text');

% Bad options: a message naming the option and what it expects.
u = sets.H.u;
inv = 'kestrel:invalidOption';
bad = {{'Mode', 'quick'}, 'kestrelEstimate: option ''Mode'' expects ''exact'' or ''fast''.', inv;
       {'Confidence', 0}, 'kestrelEstimate: option ''Confidence'' expects a double scalar in (0, 1].', inv;
       {'Seed', -1}, 'kestrelEstimate: option ''Seed'' expects an integer from 0 to 2147483647.', inv;
       {'Seed', int32(-1)}, 'kestrelEstimate: option ''Seed'' expects an integer from 0 to 2147483647.', inv;
       {'LO', 'on'}, 'kestrelEstimate: option ''LO'' expects a logical or numeric scalar.', inv;
       {'LO', 1 + 2i}, 'kestrelEstimate: option ''LO'' expects a logical or numeric scalar.', inv;
       {'Threads', 300}, 'kestrelEstimate: option ''Threads'' expects an integer from 1 to 256.', inv;
       {'Threads', uint8(0)}, 'kestrelEstimate: option ''Threads'' expects an integer from 1 to 256.', inv;
       {'Speed', 1}, 'kestrelEstimate: unknown option ''Speed'' (expected Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads).', 'kestrel:unknownOption';
       {'ConfidenceInPercent', 95}, 'kestrelEstimate: unknown option ''ConfidenceInPercent'' (expected Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads).', 'kestrel:unknownOption';
       {3, 1}, 'kestrelEstimate: option name expected as parameter 4 (Mode, LO, Confidence, InlierLimit, MaxSamples, Seed, Refine or Threads).', 'kestrel:nameValuePairs';
       {'Mode'}, 'kestrelEstimate: options come in NAME, VALUE pairs after THRESHOLD.', 'kestrel:nameValuePairs'};
for k = 1:rows(bad)
  [opts, msg, id] = bad{k, :};
  kt_assert_error(@() kestrelEstimate('H', u, t, opts{:}), 'kestrelEstimate', [msg char(10) char(10)], msg, id);
end
kt_assert_error(@() kestrelEstimate('Q', u, t), 'kestrelEstimate', ...
                ['''H'', ''Hiter'', ''F'' or ''Fiter'' expected as first parameter (model kind).' char(10) char(10)], 'bad kind', ...
                'kestrel:invalidKind');
kt_assert_error(@() kestrelEstimate('H', single(u), t), 'kestrelEstimate', ...
                ['DOUBLE 6xN matrix expected as second parameter (point pairs in homogenous coordinates).' char(10) char(10)], ...
                'single pairs', 'kestrel:invalidPairs');

% Integer classes are numbers: 'Seed', int32(3) and 'LO', int32(1) (as the
% plug-ins take LO) run as 3 and 1 do.
for kind = {'H', 'F'}
  v = sets.(kind{1}).u;
  [M1, I1, S1] = kestrelEstimate(kind{1}, v, t, 'Seed', 3, 'LO', 1, 'MaxSamples', 500);
  [M2, I2, S2] = kestrelEstimate(kind{1}, v, t, 'Seed', int32(3), 'LO', int32(1), 'MaxSamples', uint16(500));
  kt_assert(isequal(M1, M2) && isequal(I1, I2) && isequal(S1, S2), '%s: int32 Seed and LO differ from doubles', kind{1});
end
kt_pass(script, 'the usage text; errors naming the argument or the option');

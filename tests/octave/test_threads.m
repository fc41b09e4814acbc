% KESTREL_THREADS: every thread count gives the one-thread outputs and
% leaves the generator where the one-thread call leaves it; the plug-ins'
% code can be cleared from memory while their workers wait, and loaded again.
script = 'test_threads';

function out = call3(name, varargin)
  [M, I, S] = feval(name, varargin{:});
  out = {M, I, S};
end

function [seeded, unseeded] = calls_at(threads, name, u, t, lo)
  % One seeded call, then one that continues the generator from it.
  if isempty(threads), unsetenv('KESTREL_THREADS'); else, setenv('KESTREL_THREADS', threads); end
  seeded = call3(name, u, t, lo, 0.95, 0, 100000, 17);
  unseeded = call3(name, u, t, lo, 0.95, 0, 100000);
end

sets = {kt_load_set('graf1_3'), kt_load_set('stereo01')};
for p = kt_plugins()
  s = sets{1 + strcmp(p.kind, 'F')};
  t = 4; if p.kind == 'F', t = 2.25; end
  for lo = int32([0 1])
    [one_s, one_u] = calls_at('1', p.name, s.u, t, lo);
    for threads = {'2', '3', '8', '16', ''}
      [s_k, u_k] = calls_at(threads{1}, p.name, s.u, t, lo);
      what = sprintf('%s LO %d, KESTREL_THREADS ''%s''', p.name, lo, threads{1});
      kt_assert_same(s_k, one_s, [what ', seeded']);
      kt_assert_same(u_k, one_u, [what ', the call after it']);
    end
  end
end
kt_pass(script, 'seeded and following calls identical at 1, 2, 3, 8, 16 threads and all CPUs');

% Clearing the plug-ins stops their workers first; the next call starts them again.
setenv('KESTREL_THREADS', '8');
for p = kt_plugins()
  s = sets{1 + strcmp(p.kind, 'F')};
  before = call3(p.name, s.u, 4, int32(1), 0.95, 0, 100000, 3);
  clear(p.name);
  again = call3(p.name, s.u, 4, int32(1), 0.95, 0, 100000, 3);
  kt_assert_same(again, before, [p.name ' after clear']);
end
clear mex;
for p = kt_plugins()
  s = sets{1 + strcmp(p.kind, 'F')};
  call3(p.name, s.u, 4, int32(1), 0.95, 0, 100000, 3);
end
clear all;
unsetenv('KESTREL_THREADS');
kt_pass('test_threads', 'plug-ins cleared with their workers waiting, then called again');

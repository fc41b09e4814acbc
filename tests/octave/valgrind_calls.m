% The calls that run_valgrind.sh watches under memcheck: every plug-in with
% 0, 1, 2 and 3 outputs, LO on and off, on small sets (so that the local
% optimisations run), plus the usage text, the four error exits, a set too
% small for one sample and a degenerate set; kestrelEstimate's modes; kestrelBatch;
% kestrelMatlabStyle (its essential-matrix run too). Kept small: memcheck runs
% Octave some fifty times slower.
msg = kt_messages();
sets.H = kt_synth_h(40, 0.3, 0.5, 1).u;
sets.F = kt_synth_f(40, 0.3, 0.5, 2).u;
for p = kt_plugins()
  u = sets.(p.kind);
  for lo = int32([1 0 -1])
    for nout = 0:3
      out = kt_call(p.name, nout, u, 4, lo, 0.95, 0, 60, 3);
      kt_assert(numel(out) == max(nout, 1), '%s: %d outputs returned', p.name, numel(out));
    end
  end
  kt_call(p.name, 3, u, 4, int32(1), 0.95, 5, 60, 4);         % thinned refits
  kt_call(p.name, 3, u, 0, int32(1), 0.95, 0, 20, 5);         % no best model
  kt_call(p.name, 3, u(:, 1:p.sample - 1), 4, int32(1));      % too small
  kt_call(p.name, 3, repmat(u(:, 1), 1, 12), 4, int32(1), 0.95, 0, 20);   % degenerate
  evalc(sprintf('%s(1, 2)', p.name));
  kt_assert_error(@() feval(p.name, single(u), 4, int32(1)), p.name, msg.pairs, p.name);
  kt_assert_error(@() feval(p.name, u, [4 4], int32(1)), p.name, msg.threshold, p.name);
  kt_assert_error(@() feval(p.name, u, 4, 1), p.name, msg.lo, p.name);
  kt_assert_error(@() feval(p.name, u, 4, int32(1), 2, 0, 60, 1), p.name, msg.conf, p.name);
end
% kestrelRefine on each plug-in's model, with 1 to 3 outputs, on degenerate
% input and through an error exit.
for p = kt_plugins()
  u = sets.(p.kind);
  [M, INL] = feval(p.name, u, 4, int32(1), 0.95, 0, 60, 3);
  for nout = 1:3
    out = cell(1, nout);
    [out{:}] = kestrelRefine(u, M, INL, 4, p.kind);
  end
  kestrelRefine(u, zeros(3), INL, 4, p.kind);
  kt_assert_error(@() kestrelRefine(u, M, INL, 4, 'X'), 'kestrelRefine', ...
    ['''H'' or ''F'' expected as fifth parameter (model kind: ''H'' for kestrelH and kestrelHiter, ''F'' for kestrelF and kestrelFiter).' char([10 10])], 'kestrelRefine');
  % A sparse logical or complex mask is refused before anything reads it.
  inl_msg = ['LOGICAL or DOUBLE (0/1) vector expected as third parameter (inlier mask INL, one element per column of TC_PAIRS).' char([10 10])];
  kt_assert_error(@() kestrelRefine(u, M, sparse(INL), 4, p.kind), 'kestrelRefine', inl_msg, 'sparse mask');
  kt_assert_error(@() kestrelRefine(u, M, complex(double(INL), 1), 4, p.kind), 'kestrelRefine', inl_msg, 'complex mask');
end
% kestrelEstimate: each kind in the fast mode with 1 to 4 outputs, the
% refinement on and off, the exact mode, and two error exits.
for kind = {'H', 'Hiter', 'F', 'Fiter'}
  kind = kind{1};
  u = sets.(kind(1));
  for nout = 1:4
    out = cell(1, nout);
    [out{:}] = kestrelEstimate(kind, u, 4, 'Mode', 'fast', 'Seed', 3, 'MaxSamples', 60);
  end
  kestrelEstimate(kind, u, 4, 'Mode', 'fast', 'Refine', false, 'LO', 0, 'MaxSamples', 60);
  kestrelEstimate(kind, u, 4, 'Mode', 'exact', 'Refine', true, 'MaxSamples', 60, 'Threads', 2);
  kestrelEstimate(kind, u(:, 1:3), 4, 'Mode', 'fast');        % too small
  kt_assert_error(@() kestrelEstimate(kind, u, 4, 'Mode', 'slow'), 'kestrelEstimate', ...
    ['kestrelEstimate: option ''Mode'' expects ''exact'' or ''fast''.' char([10 10])], 'kestrelEstimate Mode');
  kt_assert_error(@() kestrelEstimate(kind, u, 4, 'Seed'), 'kestrelEstimate', ...
    ['kestrelEstimate: options come in NAME, VALUE pairs after THRESHOLD.' char([10 10])], 'kestrelEstimate pairs');
end
evalc('kestrelEstimate(''H'')');
% kestrelBatch: sets on worker threads, every output a cell, progress lines,
% an empty set among them, and an error exit on a bad cell.
for kind = {'H', 'F'}
  u = sets.(kind{1});
  out = cell(1, 4);
  [out{:}] = kestrelBatch(kind{1}, {u, u(:, 1:3), u, zeros(6, 0)}, 4, 'Seed', [1 2 3 4], 'MaxSamples', 60, ...
                          'Threads', 3, 'Progress', 1e-9, 'Mode', 'fast');
  kestrelBatch(kind{1}, {u; u}, 4, 'MaxSamples', 60);
  kt_assert_error(@() kestrelBatch(kind{1}, {u, 1}, 4), 'kestrelBatch', ...
    ['kestrelBatch: SETS{2} is not a DOUBLE 6xN matrix (point pairs in homogenous coordinates).' char([10 10])], ...
    'kestrelBatch bad cell');
end
% kestrelMatlabStyle: 'run' in both modes with the refinement, with 1 to 5
% outputs, a call left to the M-file's reader, the status error, and
% 'read' / 'finish' over a plug-in's outputs.
for model = {'H', 'F'}
  u = sets.(model{1});
  p1 = int32(u(1:2, :).');
  p2 = u(4:5, :).';
  for nout = 1:5
    out = cell(1, nout);
    [out{:}] = kestrelMatlabStyle('run', model{1}, true, p1, p2, 'MaxDistance', 2, 'MaxNumTrials', 60, 'Refine', true);
  end
  kestrelMatlabStyle('run', model{1}, true, p1, p2, 'Mode', 'fast', 'MaxNumTrials', 60);
  kestrelMatlabStyle('run', model{1}, true, p1, p2, 'Bogus', 1);
  kestrelMatlabStyle('run', model{1}, false, p1(1:3, :), p2(1:3, :));
  [plugin, args, post] = kestrelMatlabStyle('read', model{1}, true, p1, p2, 'Seed', 1, 'MaxNumTrials', 60);
  [M, INL, STATS] = feval(plugin, args{:});
  [out{:}] = kestrelMatlabStyle('finish', post, M, INL, STATS);
end
% kestrelMatlabStyle's 'essential' (kestrel_essential's run): 1 to 5
% outputs, two cameras, too few pairs, a refused K through the error exit.
Ke = [600 0 320; 0 600 240; 0 0 1];
ue = sets.F;
for nout = 1:5
  out = cell(1, nout);
  [out{:}] = kestrelMatlabStyle('essential', ue, Ke, [], 2, 0.99, 60, 1);
end
kestrelMatlabStyle('essential', ue, Ke, 2 * Ke .* [1 1 0.5; 1 1 0.5; 1 1 0.5], 2, 0.99, 60, 2);
kestrelMatlabStyle('essential', ue(:, 1:4), Ke, [], 2, 0.99, 60, 3);
try
  kestrelMatlabStyle('essential', ue, zeros(3), [], 2, 0.99, 60, 4);
catch
end
% The wrapper checks that the plug-ins really ran inside memcheck.
maps = fileread('/proc/self/maps');
if ~isempty(strfind(maps, 'vgpreload_memcheck'))
  printf('mapped under memcheck: %d plug-ins\n', numel(unique(regexp(maps, 'kestrel\w+\.mex', 'match'))));
end
clear -all;
disp('KESTREL_VALGRIND_CALLS_DONE');

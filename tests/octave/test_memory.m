% Repeated calls keep no memory: the resident size of the process stays
% put over 1000 calls of every plug-in after a warm-up (with every number
% of outputs, LO on and off, error exits and usage calls in between).
script = 'test_memory';
% Large enough sets that a lost work buffer (hundreds of kB per call) or a
% lost output (about 15 kB) adds up to megabytes over 1000 runs.
sets.H = kt_synth_h(3000, 0.3, 0.5, 1).u;
sets.F = kt_synth_f(3000, 0.3, 0.5, 2).u;

% The C library may grow its heap once, when it stops mapping the large
% work buffers separately; a leak grows it in every window. So the runs are
% watched in three windows of 1000 (250 rounds x 4 plug-ins): all windows
% but one must stay within 1 MB, and the three together within 4 MB.
kt_mixed_calls(100, sets);               % warm-up: caches, first loads
grown = zeros(1, 3);
for w = 1:3
  before = kt_rss_kb();
  kt_mixed_calls(250, sets);
  grown(w) = kt_rss_kb() - before;
  printf('%s: window %d, VmRSS %d kB before, %+d kB after 1000 runs\n', script, w, before, grown(w));
end
kt_assert(sort(grown)(2) <= 1024, '%s: resident size grew by %s kB in windows of 1000 runs', script, mat2str(grown));
kt_assert(sum(grown) <= 4096, '%s: resident size grew by %d kB over 3000 runs', script, sum(grown));
kt_pass(script, 'no growth of the resident size over windows of 1000 runs');

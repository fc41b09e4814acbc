% kestrel_essential: the pose of a synthetic calibrated scene and of the
% chessboard rig, the conventions of E and (R, t), the status and its
% errors, the reproducibility of a seed, and the refusal of bad intrinsics.
script = 'test_essential';

% A scene before the first camera seen by a second camera [Rt | tt], with
% 25% wrong matches; two cameras of different focal lengths.
kt_seed(11);
K1 = [800 0 320; 0 810 240; 0 0 1];
K2 = [1000 0 300; 0 1000 250; 0 0 1];
n = 240;
X = [4 * rand(n, 2) - 2, 5 + 4 * rand(n, 1)];
a = 0.12;
Rt = [cos(a) 0 sin(a); 0 1 0; -sin(a) 0 cos(a)] * [1 0 0; 0 cos(0.05) -sin(0.05); 0 sin(0.05) cos(0.05)];
tt = [0.9; 0.1; 0.3];
tt = tt / norm(tt);
q1 = X * K1.';
p1 = q1(:, 1:2) ./ q1(:, 3) + 0.3 * randn(n, 2);
q2 = (X * Rt.' + tt.') * K2.';
p2 = q2(:, 1:2) ./ q2(:, 3) + 0.3 * randn(n, 2);
bad = 1:60;
p2(bad, :) = [640 * rand(60, 1), 480 * rand(60, 1)];

[E, inl, status, R, t, stats] = kestrel_essential(p1, p2, K1, K2, 'MaxDistance', 1.5, 'Seed', 3);
kt_assert(status == 0, 'status %d on the synthetic scene', status);
rot_deg = acosd(min(1, (trace(R * Rt.') - 1) / 2));
dir_deg = acosd(min(1, dot(t, tt)));
kt_assert(rot_deg < 0.5 && dir_deg < 2, 'pose off the truth: R %.3f deg, t %.3f deg', rot_deg, dir_deg);
kt_assert(abs(det(R) - 1) < 1e-9 && norm(R * R.' - eye(3)) < 1e-9 && abs(norm(t) - 1) < 1e-12, 'R, t not a pose');
tx = [0 -t(3) t(2); t(3) 0 -t(1); -t(2) t(1) 0];
kt_assert(norm(E - tx * R / sqrt(2)) < 1e-9, 'E is not [t]x R / sqrt(2)');
x1n = (K1 \ [p1, ones(n, 1)].').';
x2n = (K2 \ [p2, ones(n, 1)].').';
r = abs(sum(x2n .* (x1n * E.'), 2));    % [x2n 1] * E * [x1n 1].'
kt_assert(median(r(inl)) < 1e-3 && median(r(~inl)) > 10 * median(r(inl)), 'E does not hold on its inliers');
kt_assert(size(inl, 2) == 1 && islogical(inl) && numel(inl) == n, 'inlierIndex is not N-by-1 logical');
kt_assert(nnz(inl(bad)) <= 3 && nnz(inl(61:end)) >= 0.9 * (n - 60), 'inliers: %d of the wrong, %d of the true', ...
          nnz(inl(bad)), nnz(inl(61:end)));
kt_assert(stats.in_front <= nnz(inl) && stats.in_front >= nnz(inl) - 3 && stats.samples > 0 && stats.refined, 'stats');
kt_pass(script, 'the pose of a synthetic scene with two cameras');

% The same seed gives the same bits; a K2 of [] is K1's camera.
[E2, inl2, ~, R2, t2] = kestrel_essential(p1, p2, K1, K2, 'MaxDistance', 1.5, 'Seed', 3);
kt_assert(isequal(E2, E) && isequal(inl2, inl) && isequal(R2, R) && isequal(t2, t), 'a seed does not repeat');
rand('state', 4);
[Ea] = kestrel_essential(p1, p2, K1, K2);
rand('state', 4);
[Eb] = kestrel_essential(p1, p2, K1, K2);
kt_assert(isequal(Ea, Eb), 'rand''s state does not make the call reproducible');
q2s = (X * Rt.' + tt.') * K1.';
p2s = q2s(:, 1:2) ./ q2s(:, 3);
[~, ~, ~, Rs, ts] = kestrel_essential(p1, p2s, K1, [], 'Seed', 1);
[~, ~, ~, Rk, tk] = kestrel_essential(p1, p2s, K1, 'Seed', 1);
kt_assert(isequal(Rs, Rk) && isequal(ts, tk) && acosd(min(1, dot(ts, tt))) < 2, 'K2 = [] is not K1''s camera');
kt_pass(script, 'seeds, rand''s state and K2 omitted');

% The chessboard rig: over five seeds, the median pose within a degree of
% the calibration and most of the true inliers found.
d = kt_data_dir();
j = jsondecode(fileread(fullfile(d, 'stereo01.json')));
u = load(fullfile(d, 'stereo01.pairs.txt'));
e = j.essential;
gt = logical(e.gt_inliers.sampson_1_5px(:));
rot = zeros(1, 5);
dir = rot;
recall = rot;
for seed = 1:5
  [~, inl, status, R, t] = kestrel_essential(u(1:2, :).', u(4:5, :).', e.K1, e.K2, 'MaxDistance', 1.5, 'Seed', seed);
  kt_assert(status == 0, 'stereo01, seed %d: status %d', seed, status);
  rot(seed) = acosd(min(1, (trace(R * e.gt_R.') - 1) / 2));
  dir(seed) = acosd(min(1, dot(t, e.gt_t)));
  recall(seed) = nnz(inl & gt) / nnz(gt);
end
kt_assert(median(rot) < 0.5 && median(dir) < 1.5, 'stereo01: median pose %.3f / %.3f deg off the calibration', ...
          median(rot), median(dir));
kt_assert(median(recall) > 0.9, 'stereo01: median recall %.3f', median(recall));
kt_pass(script, 'the chessboard rig');

% The status: 1 below five pairs, and the errors in its place.
[E, inl, status, R, t] = kestrel_essential(p1(1:4, :), p2(1:4, :), K1);
kt_assert(status == 1 && ~any(E(:)) && isequal(R, eye(3)) && ~any(t) && ~any(inl), 'four pairs: status %d', status);
try
  E = kestrel_essential(p1(1:4, :), p2(1:4, :), K1);
  kt_assert(false, 'four pairs without the status output: no error');
catch err
  kt_assert(strcmp(err.identifier, 'kestrel:notEnoughPoints'), 'four pairs: %s', err.identifier);
end
same = repmat([100 120], 8, 1);   % one match eight times: no sample determines an E
[E, inl, status] = kestrel_essential(same, same + 5, K1, 'Seed', 2);
kt_assert(status == 2 && ~any(E(:)), 'one match repeated: status %d', status);
try
  E = kestrel_essential(same, same + 5, K1, 'Seed', 2);
  kt_assert(false, 'no model without the status output: no error');
catch err
  kt_assert(strcmp(err.identifier, 'kestrel:notEnoughInliers'), 'no model: %s', err.identifier);
end
kt_pass(script, 'the status');

% Intrinsics and options refused, with their identifiers.
cases = {
  K1(1:2, :),              'not 3x3'
  [K1(1, :); 0 0 0; 0 0 1], 'singular'
  [K1(1:2, :); 0.1 0 1],   'last row'
  K1 * NaN,                'not finite'
  'K',                     'text'
};
for k = 1:size(cases, 1)
  try
    kestrel_essential(p1, p2, cases{k, 1});
    kt_assert(false, '%s: K1 taken', cases{k, 2});
  catch err
    kt_assert(strcmp(err.identifier, 'kestrel:invalidIntrinsics'), '%s: %s', cases{k, 2}, err.identifier);
    kt_assert(~isempty(strfind(err.message, 'kestrel_essential: K1')), '%s: message %s', cases{k, 2}, err.message);
  end
end
opts = {
  {'MaxDistance', -1},    'kestrel:invalidOption'
  {'Confidence', 101},    'kestrel:invalidOption'
  {'MaxNumTrials', 0.5},  'kestrel:invalidOption'
  {'Mode', 'fast'},       'kestrel:unknownOption'
  {'MaxDistance'},        'kestrel:nameValuePairs'
};
for k = 1:size(opts, 1)
  try
    kestrel_essential(p1, p2, K1, opts{k, 1}{:});
    kt_assert(false, '%s taken', opts{k, 1}{1});
  catch err
    kt_assert(strcmp(err.identifier, opts{k, 2}), '%s: %s, expected %s', opts{k, 1}{1}, err.identifier, opts{k, 2});
  end
end
try
  kestrel_essential(p1, p2);
  kt_assert(false, 'two arguments taken');
catch err
  kt_assert(strcmp(err.identifier, 'kestrel:notEnoughInputs'), 'two arguments: %s', err.identifier);
end
kt_pass(script, 'bad intrinsics and options are refused');

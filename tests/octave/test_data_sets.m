% Every correspondence set of the data folder: the pair file and the ground
% truth of its sidecar agree as the data folder's README states them, and the
% plug-ins with their defaults recover the true inliers of each set.
script = 'test_data_sets';
d = kt_data_dir();
files = dir(fullfile(d, '*.json'));
names = sort(cellfun(@(f) f(1:end - 5), {files.name}, 'UniformOutput', false));
kt_assert(numel(names) >= 9, 'the data folder holds %d sets, expected at least 9', numel(names));

% The sidecar: a 6xN pair file with w = 1; masks at 1.5 px and 3 px that are
% the true model's own Sampson distances (the 1.5 px one inside the 3 px
% one), the counts and ratios of those masks; an F of rank two.
for k = 1:numel(names)
  name = names{k};
  s = kt_load_set(name);
  j = jsondecode(fileread(fullfile(d, [name '.json'])));
  kt_assert(all(s.u(3, :) == 1) && all(s.u(6, :) == 1), '%s: w is not 1 throughout', name);
  kt_assert(any(strcmp(s.kind, {'H', 'F'})), '%s: kind %s', name, s.kind);
  kt_assert(iscell(j.images) && numel(j.images) == 2, '%s: images should name two files', name);
  kt_assert(any(strncmp(j.gt_kind, {'exact', 'calibration', 'reference'}, [5 11 9])), ...
            '%s: gt_kind "%s" is none of exact, calibration, reference', name, j.gt_kind);
  if strcmp(s.kind, 'H')
    e = kt_sampson_h(s.model, s.u);
  else
    e = kt_sampson_f(s.model, s.u);
    sv = svd(s.model);
    kt_assert(sv(3) <= 1e-9 * sv(1), '%s: the true F is not of rank two (%g)', name, sv(3) / sv(1));
  end
  m15 = logical(j.gt_inliers.sampson_1_5px(:)');
  m3 = logical(j.gt_inliers.sampson_3px(:)');
  kt_assert_mask_of(m15, e, 1.5^2, [name ' sampson_1.5px']);
  kt_assert_mask_of(m3, e, 3^2, [name ' sampson_3px']);
  kt_assert(all(m3(m15)), '%s: a pair within 1.5 px lies beyond 3 px', name);
  counts = [j.gt_inlier_count.sampson_1_5px, j.gt_inlier_count.sampson_3px];
  ratios = [j.gt_inlier_ratio.sampson_1_5px, j.gt_inlier_ratio.sampson_3px];
  kt_assert(isequal(counts, [sum(m15), sum(m3)]), '%s: counts %s, masks %d, %d', name, mat2str(counts), sum(m15), sum(m3));
  kt_assert(all(abs(ratios - [mean(m15), mean(m3)]) <= 5e-5), '%s: ratios %s beside the masks', name, mat2str(ratios));
  g15 = logical(j.gt_inliers.geom_1_5px(:)');
  g3 = logical(j.gt_inliers.geom_3px(:)');
  kt_assert(numel(g15) == j.N && numel(g3) == j.N && all(g3(g15)), '%s: geometric masks', name);
end
kt_pass(script, sprintf('the %d sets and their ground truth agree', numel(names)));

% The plug-ins with their defaults at 1.5 px (THRESHOLD 2.25) and CONF 0.99,
% three seeds each: the inliers found hold most of the true ones, and the
% model explains the true inliers about as well as the truth does. graf1_3
% has checks of its own in test_real_data: with the defaults a run does not
% always reach the best model of its plane.
t = 1.5^2;
for k = 1:numel(names)
  if strcmp(names{k}, 'graf1_3')
    continue;
  end
  s = kt_load_set(names{k});
  if strcmp(s.kind, 'H')
    err = @(M) kt_sampson_h(M, s.u(:, s.gt));
  else
    err = @(M) kt_sampson_f(M, s.u(:, s.gt));
  end
  e_true = median(sqrt(err(s.model)));
  for p = kt_plugins(s.kind)
    for seed = 1:3
      [M, I] = feval(p.name, s.u, t, int32(1), 0.99, 0, 100000, seed);
      r = kt_mask_report(I, s.gt);
      what = sprintf('%s on %s, seed %d', p.name, names{k}, seed);
      kt_assert(r.recall >= 0.9, '%s: recall %.3f of the true inliers', what, r.recall);
      e = median(sqrt(err(M)));
      kt_assert(e <= 2 * e_true + 0.25, '%s: median Sampson distance %.3f px on the true inliers, the truth %.3f', ...
                what, e, e_true);
    end
  end
end
kt_pass(script, 'every plug-in recovers the true inliers of every set');


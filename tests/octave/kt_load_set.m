function s = kt_load_set(name)
  % s = kt_load_set(NAME): a bundled correspondence set and its ground
  % truth. s.u holds the 6xN pairs, s.model the true H or F in the
  % plug-ins' convention, s.gt the 1xN logical mask of the pairs within
  % 1.5 px (Sampson) of it, s.gt_count the count stated in the file.
  d = kt_data_dir();
  s.u = load(fullfile(d, [name '.pairs.txt']));
  j = jsondecode(fileread(fullfile(d, [name '.json'])));
  kt_assert(isequal(size(s.u), [6, j.N]), '%s: pairs file is [%s], the ground truth says N = %d', ...
            name, num2str(size(s.u)), j.N);
  s.model = j.gt_model;
  s.gt = logical(j.gt_inliers.sampson_1_5px(:)');
  s.gt_count = j.gt_inlier_count.sampson_1_5px;
  s.kind = j.kind;
end

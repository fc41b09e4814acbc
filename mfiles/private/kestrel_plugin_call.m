function [M, inliers, status, stats, rest] = kestrel_plugin_call(kind, asked, p1, p2, args)
% KESTREL_PLUGIN_CALL  A call of kestrel_homography (KIND 'H') or
% kestrel_fundamental ('F') through the plug-ins found on the path by
% their names: kestrelMatlabStyle('read', ...) names the plug-in and its
% inputs, the seed is drawn as floor(rand * 2147483647) into them when
% none was given, the exact mode's refinement is a call of kestrelRefine,
% and kestrelMatlabStyle('finish', ...) converts the outputs. REST as
% kestrelMatlabStyle('run', ...) gives it; -1 when the M-file reads the call
% itself (and for the fast mode without kestrelEstimate, which it refuses).
  [plugin, args, post] = kestrelMatlabStyle('read', kind, asked, p1, p2, args{:});
  M = [];
  inliers = [];
  status = [];
  stats = [];
  rest = -1;
  if isempty(plugin) || (post(3) && ~any(exist('kestrelEstimate') == [2 3]))
    return;
  end
  % POST = [model, asked, fast mode, SEAT, refine].
  if post(4)
    args{post(4)} = floor(rand() * 2147483647);
  end
  [M, INL, STATS] = feval(plugin, args{:});
  if post(5)
    [M, INL] = kestrelRefine(args{1}, M, INL, args{2}, kind);
  end
  [M, inliers, status, stats, rest] = kestrelMatlabStyle('finish', post, M, INL, STATS);
end

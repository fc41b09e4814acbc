function [M, inliers, status, stats] = kestrel_compiled_call(plugin, args, post, kind)
% KESTREL_COMPILED_CALL  The run of a call that kestrelMatlabStyle('read',
% ...) has read: the plug-in PLUGIN with ARGS (its seed drawn as
% floor(rand * 2147483647) into ARGS{POST(4)} when none was given), the
% exact mode's refinement (kestrelRefine, model KIND 'H' or 'F') when
% POST(5) asks for it, and the outputs from kestrelMatlabStyle('finish',
% ...), with its error raised here.
  if post(4)
    args{post(4)} = floor(rand() * 2147483647);
  end
  [M, INL, STATS] = feval(plugin, args{:});
  if post(5)
    [M, INL] = kestrelRefine(args{1}, M, INL, args{2}, kind);
  end
  [M, inliers, status, stats, rest] = kestrelMatlabStyle('finish', post, M, INL, STATS);
  if ~isempty(rest)
    if iscell(rest)
      error(rest{1}, '%s', rest{2});
    end
    M = kestrel_model_scale(M);      % its (3,3) entry nearly zero: scaled by the rule there
  end
end

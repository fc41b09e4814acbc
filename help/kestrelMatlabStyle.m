function varargout = kestrelMatlabStyle(varargin)
%KESTRELMATLABSTYLE  The argument reader of kestrel_homography and kestrel_fundamental; kestrel_essential's run.
%
%   [PLUGIN, ARGS, POST] = kestrelMatlabStyle('read', MODEL, ASKED, p1, p2, Name, Value, ...)
%   [MODEL, INLIERS, STATUS, STATS, REST] = kestrelMatlabStyle('finish', POST, M, INL, STATS)
%   [E, INLIERS, R, T, STATS] = kestrelMatlabStyle('essential', U, K1, K2, THRESHOLD, CONF, MAX_TRIALS, SEED)
%
%   is what kestrel_homography (MODEL 'H') and kestrel_fundamental ('F')
%   call, so that an ordinary call of either reads its arguments and
%   converts the plug-in's outputs in compiled code; call those functions
%   instead. 'read' checks p1, p2 and the options as they take them and
%   returns the plug-in to call (kestrelH, kestrelF, kestrelFiter or
%   kestrelEstimate) with its arguments ARGS; PLUGIN is '' for any call
%   that the M-file reads itself (a fault to report, a Confidence below 1,
%   the batch form, 'Method' 'Norm8Point'). 'finish' turns the plug-in's
%   M, INL and STATS into the M-file's outputs: the model in the front
%   ends' orientation scaled to MODEL(3,3) = 1, INLIERS as a column, the
%   status and the struct of counts; REST is [] when nothing is left to
%   do, 1 when the M-file scales MODEL itself (its (3,3) entry is nearly
%   zero), or {ID, MESSAGE}, the error of a status other than 0 that the
%   call did not ask for.
%
%   'essential' is kestrel_essential's run: U the 6xN pairs, K1 and K2 (or
%   [] for the first camera's) the 3x3 intrinsics, THRESHOLD the squared
%   Sampson distance MaxDistance^2 / 2, CONF a fraction; E with
%   [x2n 1] * E * [x1n 1].' = 0, the inliers as a column, the pose R, T
%   (x2n ~ R * x1n + T) and the struct of counts. A matrix it cannot take
%   raises kestrel:invalidIntrinsics.
%
%   See also KESTREL_HOMOGRAPHY, KESTREL_FUNDAMENTAL, KESTREL_ESSENTIAL.

% This file holds the help text; the MEX file of the same name beside it
% is what runs.
error('kestrel:nomex', ['kestrelMatlabStyle: the compiled plug-in kestrelMatlabStyle.', mexext(), ...
      ' was not found on the path; build kestrel or add its folder with addpath.']);
end

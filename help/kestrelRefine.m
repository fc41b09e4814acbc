function varargout = kestrelRefine(varargin)
%KESTRELREFINE  Final nonlinear refinement of a kestrel model over its inliers.
%
%   [M2, INL2, INFO] = kestrelRefine(TC_PAIRS, M, INL, THRESHOLD, KIND)
%
%   refines the model M that kestrelH or kestrelHiter (KIND 'H'), kestrelF
%   or kestrelFiter (KIND 'F') returned for TC_PAIRS. The plug-ins end with
%   an algebraic least-squares fit; kestrelRefine minimises a geometric
%   cost over the matches that INL marks, by Levenberg-Marquardt:
%
%     sum over the inliers of  min(e, 2.25 * THRESHOLD)
%
%   with e the squared Sampson distance of a match in pixels^2, the error
%   the plug-ins compare with THRESHOLD (H: over both images at once; F:
%   from the epipolar constraint, F kept of rank two). The truncation is
%   where the plug-ins' score of a match reaches zero, so the refinement
%   maximises over the inliers the score the RANSAC maximised; a match that
%   the moving model leaves beyond it stops pulling. A step is taken only
%   when it lowers the cost, and at most 50 are tried.
%   Turn it on when accuracy matters more than about a fifth more time: it
%   helps most after kestrelFiter and for coordinates of very different
%   scales in the two images. It refines the consensus it is given; it
%   cannot repair a wrong one.
%
%   Inputs
%     TC_PAIRS   6xN double, as given to the plug-in (w = 1).
%     M          3x3 double, the plug-in's model: H with
%                [x1; y1; 1] ~ H * [x2; y2; 1], or F with
%                [x1 y1 1] * F * [x2; y2; 1] = 0.
%     INL        1xN logical (or a double vector of 0 and 1), the
%                plug-in's inlier mask.
%     THRESHOLD  positive double scalar, the plug-in's THRESHOLD: the
%                squared Sampson distance in pixels^2.
%     KIND       'H' for kestrelH and kestrelHiter, 'F' for kestrelF and
%                kestrelFiter.
%
%   Outputs
%     M2     3x3 double, the refined model in the convention of M, with
%            unit Frobenius norm and the sign of M. When the refinement
%            cannot run or no step lowers the cost, M2 is M unchanged.
%     INL2   1xN logical, the matches whose squared Sampson distance under
%            M2 is <= THRESHOLD (the plug-in's own inlier test).
%     INFO   1x4 double: INFO(1) status, INFO(2) steps tried, INFO(3) the
%            cost of M and INFO(4) the cost of M2 over the matches of INL.
%            Status 0 refined; 1 unchanged, no step lowered the cost;
%            2 too few inliers (fewer than 5 for H, 8 for F); 3 degenerate
%            (coincident or collinear inliers in an image, a singular
%            system, a zero model or an F of rank below two); 4 a marked
%            match or an entry of M not finite. For status 1 to 4 M2 is M.
%
%   Errors: TC_PAIRS not a double 6xN matrix, M not a double 3x3 matrix,
%   INL not a logical or 0/1 double vector of N elements, THRESHOLD not a
%   positive finite double scalar, KIND not 'H' or 'F'. With fewer than
%   five inputs kestrelRefine prints a short usage text and returns
%   nothing.
%
%   Example:
%     u = load('graf1_3.pairs.txt');
%     [H, INL] = kestrelH(u, 1.5^2, int32(1), 0.95, 0, 100000, 1);
%     [H2, INL2, INFO] = kestrelRefine(u, H, INL, 1.5^2, 'H');
%     H2 / H2(3, 3)
%
%   See also KESTRELH, KESTRELHITER, KESTRELF, KESTRELFITER.

% This file holds the help text; the MEX file of the same name beside it
% is what runs.
error('kestrel:nomex', ['kestrelRefine: the compiled plug-in kestrelRefine.', mexext(), ...
      ' was not found on the path; build kestrel or add its folder with addpath.']);
end

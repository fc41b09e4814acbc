function varargout = kestrelRefine(varargin)
%KESTRELREFINE  Final nonlinear refinement of a kestrel model over its inliers.
%
%   [M2, INL2, INFO] = kestrelRefine(TC_PAIRS, M, INL, THRESHOLD, KIND)
%
%   refines the model M that kestrelH or kestrelHiter (KIND 'H'), kestrelF
%   or kestrelFiter (KIND 'F') returned for TC_PAIRS.
%
%   A homography whose matches near M are clean (at most 15% of them
%   outside the inliers, by the mixture below, or no better consensus near
%   M) takes the least-squares path: the cost is the Sampson error over
%   INL at full weight (reported truncated at THRESHOLD), and M moves only
%   when least squares would gain more than the noise explains; otherwise
%   it comes back bit for bit.
%
%   Elsewhere (F always): THRESHOLD is an upper
%   bound; the matches under it hold, beside the inliers, near-outliers
%   that a least-squares fit counts in full. kestrelRefine estimates from
%   the matches the noise they actually have (sigma) and how many outliers
%   lie among them, and minimises, over all matches for H and over the
%   matches of INL for F,
%
%     sum of  rho(e),  rho(e) = (1+c) (e - 2 sigma^2 log((1 + c exp(y)) / (1+c)))
%
%   with e the squared Sampson distance of a match in pixels^2 (the error
%   the plug-ins compare with THRESHOLD; H over both images at once, F
%   kept of rank two), y = e / (2 sigma^2) and c the odds of an outlier
%   against an inlier at e = 0. A match in the bulk of the noise counts as
%   in least squares; the weight of a match falls to zero where outliers
%   become likelier than inliers. Before that, a re-consensus over all
%   matches (a fixed, seeded search of its own, never the plug-ins'
%   generator) looks for a better consensus near M, so a compromise
%   between the inliers and a cluster of near-outliers can be repaired.
%   The result is returned only when its cost is lower than that of M.
%   At most 50 steps are tried. Ctrl-C interrupts it like the plug-ins.
%   It helps most after kestrelFiter and at loose thresholds. (For H the
%   sum runs over all matches: over INL alone, a compromise between the
%   inliers and a cluster of near-outliers would be judged on its own
%   consensus and beat a model of the inliers.)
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
%            cannot run or gains nothing, M2 is M unchanged.
%     INL2   1xN logical, the matches whose squared Sampson distance under
%            M2 is <= THRESHOLD (the plug-in's own inlier test).
%     INFO   1x4 double: INFO(1) status, INFO(2) steps tried, INFO(3) the
%            cost of M and INFO(4) the cost of M2 (the sum above, pixels^2,
%            at the sigma and c it estimated, over all matches for H and
%            over the matches of INL for F; INFO(4) <= INFO(3) always). Status 0 refined; 1 unchanged,
%            nothing gained;
%            2 too few inliers (fewer than 5 for H, 8 for F); 3 degenerate
%            (coincident or collinear inliers in an image, a singular
%            system, a zero model or an F of rank below two); 4 a marked
%            match or an entry of M not finite. For status 1 to 4 M2 is M.
%
%   Errors (identifiers in brackets): TC_PAIRS not a double 6xN matrix
%   [kestrel:invalidPairs], M not a double 3x3 matrix [kestrel:invalidModel],
%   INL not a logical or 0/1 double vector of N elements
%   [kestrel:invalidMask], THRESHOLD not a positive finite double scalar
%   [kestrel:invalidThreshold], KIND not 'H' or 'F' [kestrel:invalidKind].
%   With fewer than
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

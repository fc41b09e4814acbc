function status = kestrel_status(fname, asked, M, INL, least, what)
% KESTREL_STATUS  The status output of the MATLAB-style functions.
%   status = kestrel_status(FNAME, ASKED, M, INL, LEAST, WHAT) is
%     0  a model was found,
%     1  fewer than LEAST matched points (the columns of INL) were given,
%     2  more were given, but no model was found (M is all zero) or the one
%        found has fewer than LEAST inliers.
%   WHAT names the model in the messages ('homography', 'fundamental
%   matrix'). When the caller did not ask for the status (ASKED false), a
%   status other than 0 is raised as the error kestrel:notEnoughPoints or
%   kestrel:notEnoughInliers, as MATLAB's estimation functions do.
  n = numel(INL);
  if n < least
    status = 1;
  elseif ~any(M(:)) || nnz(INL) < least
    status = 2;
  else
    status = 0;
  end
  if asked || status == 0
    return;
  end
  hint = 'ask for the third output, status, to have the status returned instead of this error';
  if status == 1
    kestrel_fail('kestrel:notEnoughPoints', fname, ...
                 '%d matched points; a %s needs at least %d (status 1); %s.', n, what, least, hint);
  end
  kestrel_fail('kestrel:notEnoughInliers', fname, ...
               'no %s with at least %d inliers was found among the %d matched points (status 2); %s.', ...
               what, least, n, hint);
end

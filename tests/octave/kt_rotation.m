function R = kt_rotation(axis, angle)
  % R = kt_rotation(AXIS, ANGLE): the rotation by ANGLE (radians) about AXIS
  % (any non-zero 3-vector), by the formula of Rodrigues.
  a = axis(:) / norm(axis);
  A = [0 -a(3) a(2); a(3) 0 -a(1); -a(2) a(1) 0];
  R = eye(3) + sin(angle) * A + (1 - cos(angle)) * (A * A);
end

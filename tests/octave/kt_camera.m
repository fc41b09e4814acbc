function cam = kt_camera()
  % The intrinsic camera of the synthetic scenes: a 640x480 image, focal
  % length 700 px, principal point at the centre.
  cam.w = 640;
  cam.h = 480;
  cam.K = [700 0 320; 0 700 240; 0 0 1];
end

function kt_seed(seed)
  % kt_seed(SEED) fixes the state of Octave's rand and randn, so that the
  % synthetic data that follow are the same on every run.
  rand('state', seed);
  randn('state', seed);
end

function kt_prime_seed(name, seed)
  % kt_prime_seed(NAME, SEED) puts the generator of plug-in NAME into the
  % state that RAND_SEED = SEED gives, without drawing anything: a call on an
  % empty pair set seeds and returns at once.
  feval(name, zeros(6, 0), 1, int32(0), 0.95, 0, 1, seed);
end

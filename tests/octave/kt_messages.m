function m = kt_messages()
  % The four error messages of the plug-ins, as they pass them to the
  % host's error exit (with their two line ends).
  nl = char(10);
  m.pairs     = ['DOUBLE 6xN matrix expected as first parameter (point pairs in homogenous coordinates).' nl nl];
  m.threshold = ['DOUBLE scalar expected as second parameter (threshold).' nl nl];
  m.lo        = ['INT32 scalar expected as third parameter (LO on/off).' nl nl];
  m.conf      = ['DOUBLE scalar expected as fourth parameter (confidence) and should be less then or equal to 1.' nl nl];
  % Their identifiers (err.identifier).
  m.id = struct('pairs', 'kestrel:invalidPairs', 'threshold', 'kestrel:invalidThreshold', ...
                'lo', 'kestrel:invalidLO', 'conf', 'kestrel:invalidConfidence');
end

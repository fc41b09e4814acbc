function kb = kt_rss_kb()
  % The resident set size of this process in kB (VmRSS of /proc/self/status).
  txt = fileread('/proc/self/status');
  tok = regexp(txt, 'VmRSS:\s*(\d+)\s*kB', 'tokens', 'once');
  kt_assert(~isempty(tok), 'no VmRSS line in /proc/self/status');
  kb = str2double(tok{1});
end

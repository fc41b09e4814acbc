% The usage text: printed exactly, through the console, whenever a plug-in
% gets fewer than three inputs, with no output created and no error raised.
script = 'test_usage';
plugins = kt_plugins();

% Fewer than three inputs, of any class: the text and nothing else.
calls = {'%s()', '%s(1)', '%s(1, 2)', '%s(''x'', {})', '%s([], [])'};
for p = plugins
  want = kt_usage_text(p.family);
  for c = calls
    expr = sprintf(c{1}, p.name);
    clear ans;
    txt = evalc(expr);
    kt_assert(strcmp(txt, want), '%s printed\n[%s]\ninstead of the usage text', expr, txt);
    kt_assert(~exist('ans', 'var'), '%s left a value in ans', expr);
  end
end
kt_pass(script, 'usage text exact for 0, 1 and 2 inputs, ans untouched');

% The plug-in's own name never appears in the text of the second name:
% kestrelHiter and kestrelFiter print their family's text.
for p = plugins
  txt = evalc(sprintf('%s(1, 2)', p.name));
  if ~strcmp(p.name, p.family)
    kt_assert(isempty(strfind(txt, p.name)), '%s names itself in its usage text', p.name);
  end
  kt_assert(numel(strfind(txt, [p.family '('])) == 2, '%s: two calling forms expected', p.name);
end
kt_pass(script, 'second names print the family text');

% No output is created: asking for one is an error of the host, and the
% variable stays undefined.
forms = {'x1 = %s(1, 2);', '[x1, x2] = %s(1, 2);', '[x1, x2, x3] = %s(1, 2);'};
for p = plugins
  for f = forms
    clear x1 x2 x3;
    raised = false;
    txt = evalc(sprintf(['try, ' f{1} ' catch, raised = true; end'], p.name));
    kt_assert(raised, '%s raised no error', sprintf(f{1}, p.name));
    kt_assert(strcmp(txt, kt_usage_text(p.family)), '%s did not print the usage text', sprintf(f{1}, p.name));
    kt_assert(~exist('x1', 'var') && ~exist('x2', 'var') && ~exist('x3', 'var'), ...
              '%s assigned an output', sprintf(f{1}, p.name));
  end
end
kt_pass(script, 'no outputs created with fewer than three inputs');

% Printing the text is not an error: lasterr stays as it was.
lasterr('kestrel test marker');
for p = plugins
  evalc(sprintf('%s(1, 2)', p.name));
end
kt_assert(strcmp(lasterr(), 'kestrel test marker'), 'a usage call set lasterr to [%s]', lasterr());
kt_pass(script, 'usage calls raise no error');

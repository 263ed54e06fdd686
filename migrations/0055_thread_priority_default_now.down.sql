alter table repo_thread alter column priority set default 'later';

alter table repo_thread drop constraint valid_repo_thread_size;
update repo_thread set size = 'large' where size = 'medium';
alter table repo_thread alter column size set default 'small';
alter table repo_thread add constraint valid_repo_thread_size check (size in ('small', 'large'));

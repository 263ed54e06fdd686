alter table repo_thread add column kind text not null default 'discussion';
alter table repo_thread add constraint valid_repo_thread_kind
    check (kind in ('discussion', 'feature', 'enhancement', 'bug', 'task'));

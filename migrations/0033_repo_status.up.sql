alter table repo add column status text not null default 'active';
alter table repo add constraint valid_repo_status check (status in ('active', 'archived', 'deleted'));

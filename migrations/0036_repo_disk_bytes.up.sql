alter table repo add column max_disk_bytes bigint not null default 1073741824;
alter table repo add column disk_bytes bigint not null default 0;

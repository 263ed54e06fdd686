alter table repo drop column disk_bytes;
alter table repo drop column max_disk_bytes;

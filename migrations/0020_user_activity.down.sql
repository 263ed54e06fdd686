alter table user_ drop column activity_updated_at;
alter table user_ drop column activity;

alter table user_ add column activity text not null default '';
alter table user_ add column activity_updated_at timestamptz;
alter table user_ add constraint valid_user_activity check (length(activity) <= 1000);

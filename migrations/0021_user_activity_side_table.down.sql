alter table user_ add column activity text not null default '';
alter table user_ add column activity_updated_at timestamptz;
update user_ u
set activity = a.activity, activity_updated_at = a.updated_at
from user_activity a
where a.user_id = u.id;
alter table user_ add constraint valid_user_activity check (length(activity) <= 1000);
drop table user_activity;

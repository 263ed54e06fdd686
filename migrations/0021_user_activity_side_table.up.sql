create table user_activity (
    user_id bigint primary key references user_ (id) on delete cascade,
    activity text not null default '',
    updated_at timestamptz,
    constraint valid_user_activity_side_table check (length(activity) <= 1000)
);
insert into user_activity (user_id, activity, updated_at)
select id, activity, activity_updated_at from user_;
alter table user_ drop column activity;
alter table user_ drop column activity_updated_at;
alter table user_activity rename constraint valid_user_activity_side_table to valid_user_activity;

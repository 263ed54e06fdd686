drop table file_upload_group_member;
drop table file_upload_group;

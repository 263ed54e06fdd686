drop table file_upload;

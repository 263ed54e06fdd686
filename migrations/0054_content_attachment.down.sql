drop table content_attachment;
